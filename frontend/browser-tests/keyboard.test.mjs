// Dialogs hold the focus, the newest dialog alone takes keys, shortcuts are inert under a dialog, and a photo's
// remove button is reached from the keyboard.
import { expectEqual, test, waitUntil } from "./harness.mjs";
import { installEditorFake } from "./editorFake.mjs";
import { openStudio, processAndWait } from "./studioPage.mjs";

const focusIn = (page) => page.evaluate(() => document.activeElement?.closest("[role=dialog]")?.getAttribute("data-testid") ?? null);

test("keyboard: two dialogs at start-up: the newest holds Tab and Escape, the older gets the focus back", async ({ page, baseUrl }) => {
  await page.addInitScript(installEditorFake, { settings: { telemetryNoticeShown: false } });
  await page.addInitScript(() => {
    window.__BRISQUEL_FAKE_HANDLERS__["plugin:updater|check"] = () => ({ version: "2.1.0", currentVersion: "2.0.0" });
  });
  await page.goto(`${baseUrl}/`);
  await page.getByTestId("usage-notice").waitFor();
  await page.getByTestId("update-dialog").waitFor();
  const top = await focusIn(page);
  expectEqual(["usage-notice", "update-dialog"].includes(top), true, `a dialog has the focus (${top})`);
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
    expectEqual(await focusIn(page), top, `Tab ${i} stays in the newest dialog`);
  }
  if (top === "update-dialog") {
    await page.keyboard.press("Escape");
    await page.getByTestId("update-dialog").waitFor({ state: "detached" });
    expectEqual(await page.getByTestId("usage-notice").count(), 1, "Escape closed only the newest");
    expectEqual(await focusIn(page), "usage-notice", "the focus went back to the older dialog");
  } else {
    await page.getByRole("button", { name: "Got it" }).click();
    expectEqual(await focusIn(page), "update-dialog", "the focus went back to the older dialog");
  }
});

test("keyboard: shortcuts are inert while a dialog is open; a photo's remove button is reached with Tab", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" } } });
  await processAndWait(page);
  await page.getByRole("button", { name: "Quick", exact: true }).click();
  await page.getByTestId("confirm-dialog").waitFor();
  for (const key of ["e", "r", "2"]) await page.keyboard.press(key);
  await page.getByRole("button", { name: "Stay" }).click();
  await page.getByTestId("confirm-dialog").waitFor({ state: "detached" });
  expectEqual(await page.getByTestId("pixel-readout").count(), 0, "no tool chosen under the dialog");
  await page.locator("body").press("e");
  await page.getByTestId("pixel-readout").waitFor();
  await page.keyboard.press("Escape");

  const tiles = page.locator("[data-testid=strip-tile]");
  const before = await tiles.count();
  await tiles.nth(1).focus();
  await page.keyboard.press("Tab");
  expectEqual(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Remove b.jpg", "Tab reaches the remove button");
  await page.keyboard.press("Enter");
  await waitUntil(page, (n) => document.querySelectorAll("[data-testid=strip-tile]").length === n - 1, before, "the tile removed");
  expectEqual(await tiles.evaluateAll((ts) => ts.map((t) => t.title)), ["a.jpg", "c.jpg"], "the photo removed");
});
