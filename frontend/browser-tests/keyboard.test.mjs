// Dialogs hold the focus, the newest dialog alone takes keys, shortcuts are inert under a dialog, and a photo's
// remove button is reached from the keyboard.
import { expectEqual, test, waitUntil } from "./harness.mjs";
import { installEditorFake } from "./editorFake.mjs";
import { openWithFake } from "./fake.mjs";
import { openStudio, PHOTOS, processAndWait } from "./studioPage.mjs";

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

// Every control a screen shows is reached by Tab. A control is anything the pointer can use: form controls, links,
// focusable elements and anything drawn with a pointer cursor; those inside another control count with it, and a
// radio group is reached through any of its buttons. With a dialog open, its controls are the screen's.
async function markControls(page) {
  return page.evaluate(() => {
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    const usable = (e) => !e.matches(":disabled") && !e.closest("[inert]") && shown(e);
    const FORM = "button, a[href], input:not([type=hidden]), select, textarea, [tabindex]:not([tabindex='-1']), [role=button], [role=switch], [role=tab], summary";
    const root = [...document.querySelectorAll("[role=dialog]")].at(-1) ?? document.body;
    const found = new Set([...root.querySelectorAll(FORM)].filter(usable));
    for (const e of root.querySelectorAll("*")) {
      if (!usable(e) || getComputedStyle(e).cursor !== "pointer") continue;
      if ([...found].some((f) => f.contains(e) || e.contains(f))) continue;
      if (e.parentElement && getComputedStyle(e.parentElement).cursor === "pointer") continue;
      found.add(e);
    }
    let n = 0;
    for (const e of found) e.dataset.kb = String(n++);
    return n;
  });
}

async function missedByTab(page) {
  // A preview under way disables buttons, which drops the focus: walk a settled screen.
  await waitUntil(page, () => [...document.querySelectorAll("[data-preview-runs]")].every((e) => e.dataset.previewRuns === "0"), null, "no preview under way");
  await page.waitForTimeout(300);
  const n = await markControls(page);
  // The walk starts at the top of the page, wherever the last click left the focus.
  await page.evaluate(() => {
    const start = document.createElement("div");
    start.tabIndex = -1;
    document.body.prepend(start);
    start.focus();
  });
  const reached = new Set();
  const radios = new Set();
  // A control re-drawn while it has the focus drops it to the page: the walk goes on from that control, once.
  let last = null;
  let resumed = null;
  for (let i = 0; i < n * 2 + 20; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate(() => {
      const a = document.activeElement;
      if (a?.type === "radio" && a.name) return { radio: a.name };
      return { kb: a?.closest("[data-kb]")?.dataset.kb ?? null, body: !a || a === document.body };
    });
    if (at.radio) radios.add(at.radio);
    if (at.kb !== null && at.kb !== undefined) {
      reached.add(at.kb);
      last = at.kb;
    }
    if (at.body && last !== null && resumed !== last) {
      resumed = last;
      await page.evaluate((kb) => document.querySelector(`[data-kb="${kb}"]`)?.focus(), last);
    }
  }
  return page.evaluate(
    ([got, groups]) =>
      [...document.querySelectorAll("[data-kb]")]
        .filter((e) => !got.includes(e.dataset.kb) && !(e.type === "radio" && groups.includes(e.name)))
        .map((e) => e.getAttribute("aria-label") || e.title || e.textContent.trim().slice(0, 30) || e.outerHTML.slice(0, 60)),
    [[...reached], [...radios]],
  );
}

const studioWithPhotos = (page, baseUrl) => openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" }, cropPresets: ["etsy"] } });

const KEYBOARD_SCREENS = [
  {
    name: "model chooser",
    open: async (page, baseUrl) => {
      await openWithFake(page, baseUrl);
      await page.getByText("Welcome to Brisquel").waitFor();
    },
  },
  {
    name: "Studio without photos",
    open: async (page, baseUrl) => {
      await openWithFake(page, baseUrl, installEditorFake, { settings: { mode: "studio" } });
      await page.getByTestId("drop-zone").waitFor();
    },
  },
  {
    name: "Studio with a processed photo",
    open: async (page, baseUrl) => {
      await studioWithPhotos(page, baseUrl);
      await processAndWait(page);
    },
  },
  {
    name: "Studio touch-up",
    open: async (page, baseUrl) => {
      await studioWithPhotos(page, baseUrl);
      await processAndWait(page);
      await page.getByRole("button", { name: "Erase" }).click();
      await page.getByTestId("pixel-readout").waitFor();
    },
  },
  {
    name: "Studio Before / After",
    open: async (page, baseUrl) => {
      await studioWithPhotos(page, baseUrl);
      await processAndWait(page);
      await page.getByRole("button", { name: "Before / After" }).click();
    },
  },
  {
    name: "Quick with photos",
    open: async (page, baseUrl) => {
      await openWithFake(page, baseUrl, installEditorFake, { open: PHOTOS, settings: { mode: "quick" } });
      await waitUntil(page, () => window.__brisquelFake.listenerCount("drag-drop") > 0, null, "the page listens for drops");
      await page.evaluate((paths) => window.__brisquelFake.emit("drag-drop", { paths, position: { x: 10, y: 10 } }), PHOTOS);
      await page.getByRole("button", { name: `Process ${PHOTOS.length} photos` }).waitFor();
    },
  },
  {
    name: "Quick batch",
    open: async (page, baseUrl) => {
      await openWithFake(page, baseUrl, installEditorFake, { settings: { mode: "quick" } });
      await page.getByRole("button", { name: "Batch", exact: true }).click();
    },
  },
];

for (const title of ["About Brisquel", "GPU Diagnostics", "Usage statistics, background model, GPU set-up", "Let Claude Code or Claude Desktop process photos with Brisquel"]) {
  KEYBOARD_SCREENS.push({
    name: `the dialog of "${title}"`,
    open: async (page, baseUrl) => {
      await openWithFake(page, baseUrl, installEditorFake, { settings: { mode: "studio" } });
      await page.getByTitle(title).click();
      await page.locator("[role=dialog]").waitFor();
      await page.waitForTimeout(300);
    },
  });
}

for (const s of KEYBOARD_SCREENS) {
  test(`keyboard: every control of ${s.name} is reached by Tab`, async ({ page, baseUrl }) => {
    await s.open(page, baseUrl);
    expectEqual(await missedByTab(page), [], "controls Tab does not reach");
  });
}
