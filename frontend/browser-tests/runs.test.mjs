// Runs belong to their mode and change the shared list one photo at a time: leaving the mode during a run, the
// list changing during a run, a rotation held while the selection moves, the one background model of both modes.
import { expectEqual, expectTrue, test, waitUntil } from "./harness.mjs";
import { fakeCalls, fakeEmit, settle, waitHeld } from "./fake.mjs";
import { installEditorFake } from "./editorFake.mjs";
import { PHOTOS } from "./studioPage.mjs";

const RUN_COMMANDS = ["process_single_preview", "upscale_preview_cmd", "export_single"];

// The editing fake, with `hold` = [command, path] pairs whose reply waits until the test settles it.
async function open(page, baseUrl, opts, hold = []) {
  await page.addInitScript(() => {
    window.__held = {};
    window.__hold = (name) => new Promise((resolve, reject) => (window.__held[name] = { resolve, reject }));
  });
  await page.addInitScript(installEditorFake, { open: PHOTOS, folder: "/out", ...opts });
  await page.addInitScript((pairs) => {
    const h = window.__BRISQUEL_FAKE_HANDLERS__;
    for (const [cmd, path] of pairs) {
      const inner = h[cmd];
      h[cmd] = async (a, f) => {
        if (a.imagePath === path) await window.__hold(cmd);
        return inner(a, f);
      };
    }
  }, hold);
  await page.goto(`${baseUrl}/`);
  await page.getByTestId("header").waitFor();
}

async function addPhotos(page, mode) {
  if (mode === "quick") {
    await page.evaluate((paths) => window.__brisquelFake.emit("drag-drop", { paths, position: { x: 10, y: 10 } }), PHOTOS);
    await page.getByRole("button", { name: `Process ${PHOTOS.length} photos` }).waitFor();
  } else {
    await page.getByTestId("drop-zone").click();
    await waitUntil(page, (n) => document.querySelectorAll("[data-testid=strip-tile]").length === n, PHOTOS.length, "the photos listed");
  }
}

const runCalls = (page) =>
  page.evaluate((cmds) => window.__brisquelFake.calls.filter((c) => cmds.includes(c.cmd)).map((c) => `${c.cmd}:${c.args.imagePath}`), RUN_COMMANDS);

// [title, done] of each tile of either mode's list.
const listed = (page) =>
  page.evaluate(() => {
    const strip = [...document.querySelectorAll("[data-testid=strip-tile]")].map((t) => [t.title, t.textContent.includes("✓")]);
    if (strip.length > 0) return strip;
    return [...document.querySelectorAll("[data-testid=grid-tile]")].map((t) => [t.querySelector("span.truncate").textContent, t.dataset.status === "done"]);
  });

const LEAVE = [
  { name: "a Quick run, left for Studio", from: "quick", to: "Studio", start: "Process 3 photos", held: "export_single" },
  { name: "Process All, left for Quick", from: "studio", to: "Quick", start: "Process All", held: "process_single_preview" },
  { name: "Export All, left for Quick", from: "studio", to: "Quick", start: "Export All", held: "export_single" },
];

for (const c of LEAVE) {
  test(`runs: leaving the mode during ${c.name} asks, ends the run and leaves the list as it was`, async ({ page, baseUrl }) => {
    await open(page, baseUrl, { settings: { mode: c.from } }, [[c.held, PHOTOS[1]]]);
    await addPhotos(page, c.from);
    await page.getByRole("button", { name: c.start, exact: true }).click();
    await waitHeld(page, c.held);
    await page.getByRole("button", { name: c.to, exact: true }).click();
    const dialog = page.getByTestId("confirm-dialog");
    await dialog.getByText("Stop the run and switch?").waitFor();
    await dialog.getByRole("button", { name: "Stop and switch" }).click();
    await page.getByTestId(c.to === "Studio" ? "studio-mode" : "quick-mode").waitFor();
    const atSwitch = await runCalls(page);
    await settle(page, c.held, true, null).catch(() => {});
    await page.waitForTimeout(400);
    expectEqual(await runCalls(page), atSwitch, "no run command after the switch");
    expectEqual(atSwitch.at(-1), `${c.held}:${PHOTOS[1]}`, "the held photo was the last sent");
    const list = await listed(page);
    expectEqual(list.map(([n]) => n), ["a.jpg", "b.jpg", "c.jpg"], "the same photos, in order");
    expectEqual(list[2][1], false, "the photo never reached is not marked done");
  });
}

const CHANGES = [
  {
    name: "a photo not yet done is removed",
    change: (page) => page.locator("[data-testid=strip-tile]").nth(2).getByRole("button", { name: "Remove" }).click(),
    sent: ["a.jpg", "b.jpg"],
    list: [["a.jpg", true], ["b.jpg", true]],
  },
  {
    name: "an earlier photo is removed",
    change: (page) => page.locator("[data-testid=strip-tile]").nth(0).getByRole("button", { name: "Remove" }).click(),
    sent: ["a.jpg", "b.jpg", "c.jpg"],
    list: [["b.jpg", true], ["c.jpg", true]],
  },
  {
    name: "a photo is added",
    change: async (page) => {
      await page.evaluate(() => window.__brisquelFake.on("plugin:dialog|open", (a) => (a.options?.directory ? "/out" : ["/photos/d.jpg"])));
      await page.getByRole("button", { name: "Add images" }).click();
      await page.locator('[data-testid=strip-tile][title="d.jpg"]').waitFor();
    },
    sent: ["a.jpg", "b.jpg", "c.jpg"],
    list: [["a.jpg", true], ["b.jpg", true], ["c.jpg", true], ["d.jpg", false]],
  },
];

for (const run of [
  { start: "Process All", cmd: "process_single_preview" },
  { start: "Export All", cmd: "export_single" },
]) {
  for (const c of CHANGES) {
    test(`runs: ${run.start} while ${c.name}: photos sent and done marks follow the paths`, async ({ page, baseUrl }) => {
      await open(page, baseUrl, { settings: { mode: "studio" } }, [[run.cmd, PHOTOS[1]]]);
      await addPhotos(page, "studio");
      await page.getByRole("button", { name: run.start, exact: true }).click();
      await waitHeld(page, run.cmd);
      await c.change(page);
      await settle(page, run.cmd, true, null);
      await page.getByRole("button", { name: run.start, exact: true }).and(page.locator(":enabled")).waitFor();
      const sent = (await fakeCalls(page, run.cmd)).map((a) => a.imagePath.split("/").pop());
      expectEqual(sent, c.sent, "photos sent");
      expectEqual(await listed(page), c.list, "list and done marks");
    });
  }
}

test("runs: a turn held while the selection moves lands on the photo it was asked for; Apply to All keeps each turn", async ({ page, baseUrl }) => {
  await open(page, baseUrl, { settings: { mode: "studio" } }, [["rotate_source", PHOTOS[0]]]);
  await addPhotos(page, "studio");
  await page.getByRole("button", { name: "Before / After" }).click();
  await page.getByTitle("Rotate 90° clockwise").click();
  await waitHeld(page, "rotate_source");
  await page.locator("[data-testid=strip-tile]").nth(1).click();
  await settle(page, "rotate_source", true, null);
  await page.getByTitle("Rotate 90° clockwise").and(page.locator(":enabled")).waitFor();
  const rotationSent = async (i) => {
    await page.locator("[data-testid=strip-tile]").nth(i).click();
    const before = (await fakeCalls(page, "process_single_preview")).length;
    await page.getByRole("button", { name: "Process", exact: true }).click();
    await waitUntil(page, (n) => window.__brisquelFake.callsOf("process_single_preview").length > n, before, "the preview sent");
    return (await fakeCalls(page, "process_single_preview")).at(-1).config.sourceRotation ?? 0;
  };
  expectEqual(await rotationSent(1), 0, "the photo selected meanwhile is not turned");
  expectEqual(await rotationSent(0), 90, "the photo asked for is turned");
  await page.getByRole("button", { name: "Apply Settings to All" }).click();
  expectEqual(await rotationSent(2), 0, "Apply to All does not turn the other photos");
});

test("runs: a model chosen in Studio is the model of both modes across two switches", async ({ page, baseUrl }) => {
  await open(page, baseUrl, { settings: { mode: "studio", removeBg: true } });
  await addPhotos(page, "studio");
  const model = page.locator('select[aria-label="BG Removal Model"]');
  await model.selectOption("ben2-fp32");
  await page.getByRole("button", { name: "Quick", exact: true }).click();
  await page.getByRole("button", { name: "Switch" }).click();
  await page.getByRole("button", { name: "Process 3 photos" }).click();
  await page.getByTestId("quick-summary").waitFor();
  expectEqual([...new Set((await fakeCalls(page, "export_single")).map((a) => a.config.bgModelId))], ["ben2-fp32"], "Quick uses the chosen model");
  await page.getByRole("button", { name: "Studio", exact: true }).click();
  await page.getByTestId("studio-mode").waitFor();
  expectEqual(await model.inputValue(), "ben2-fp32", "Studio shows the chosen model again");
  await page.waitForTimeout(1300);
  const saved = (await fakeCalls(page, "save_settings")).map((a) => a.settings).filter((s) => "bgModelId" in s);
  expectTrue(saved.length > 0, "the choice was saved");
  expectEqual([...new Set(saved.map((s) => s.bgModelId))], ["ben2-fp32"], "nothing saved the start-up model back");
  expectTrue(!saved.some((s) => s.mode === "quick"), "Quick saved none of Studio's settings");
});

// A run's settings and output folder hold until it ends: the controls are disabled, and a change forced through
// the control's own event reaches neither the run nor the settings.
const HOLD = [
  { name: "Process All", mode: "studio", start: "Process All", held: "process_single_preview", fields: "studio-settings-fields" },
  { name: "Export All", mode: "studio", start: "Export All", held: "export_single", fields: "studio-settings-fields" },
  { name: "a Quick run", mode: "quick", start: "Process 3 photos", held: "export_single", fields: "quick-settings" },
];

const forceSelect = (select, value) =>
  select.evaluate((el, v) => {
    el.value = v;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  }, value);

for (const c of HOLD) {
  test(`runs: ${c.name} keeps the settings and folder it started with`, async ({ page, baseUrl }) => {
    await open(page, baseUrl, { settings: { mode: c.mode } }, [[c.held, PHOTOS[1]]]);
    await addPhotos(page, c.mode);
    const fields = page.getByTestId(c.fields);
    const background = fields.locator('select[aria-label="Background"]');
    const before = await background.inputValue();
    const other = before === "black" ? "white" : "black";
    await page.getByRole("button", { name: c.start, exact: true }).click();
    await waitHeld(page, c.held);
    const enabled = await fields.locator("select, input, button").evaluateAll((els) => els.filter((e) => !e.matches(":disabled")).map((e) => e.outerHTML.slice(0, 60)));
    expectEqual(enabled, [], "no setting can be changed during the run");
    if (c.mode === "quick") expectTrue(await page.getByTestId("output-folder").getByRole("button", { name: "Change" }).isDisabled(), "the output folder is held");
    await forceSelect(background, other);
    await page.waitForTimeout(100);
    expectEqual(await background.inputValue(), before, "the control still shows the run's background");
    await settle(page, c.held, true, null);
    if (c.mode === "quick") await page.getByTestId("quick-summary").waitFor();
    else await page.getByRole("button", { name: c.start, exact: true }).and(page.locator(":enabled")).waitFor();
    const sent = await fakeCalls(page, c.held);
    expectEqual(
      sent.map((a) => a.config.background.bgType),
      PHOTOS.map(() => before),
      "every photo of the run used the background it started with",
    );
    if (c.mode === "quick") {
      const dirs = [...new Set(sent.map((a) => a.outputDir))];
      expectEqual(dirs.length, 1, "one output folder");
      expectTrue((await page.getByTestId("quick-summary").textContent()).includes(`written to ${dirs[0]}`), "the summary names the folder written to");
    }
    await forceSelect(background, other);
    await waitUntil(page, ([sel, v]) => document.querySelector(sel)?.value === v, [`[data-testid=${c.fields}] select[aria-label="Background"]`, other], "a change after the run");
  });
}

// The window passes the user's close to the page while a run is under way; the page asks before it closes.
test("runs: closing the window during a run asks; keeping the run goes on, stopping closes", async ({ page, baseUrl }) => {
  await open(page, baseUrl, { settings: { mode: "studio" } }, [["export_single", PHOTOS[1]]]);
  await addPhotos(page, "studio");
  const closes = async () => (await fakeCalls(page, "plugin:window|close")).length;
  const guards = async () => (await fakeCalls(page, "plugin:window|guard_close")).map((a) => a.guarded);
  await page.getByRole("button", { name: "Export All", exact: true }).click();
  await waitHeld(page, "export_single");
  expectEqual(await guards(), [true], "the window is told a run is under way");
  const dialog = page.getByTestId("confirm-dialog");
  await fakeEmit(page, "close-requested", null);
  await dialog.getByText("Stop the run and close?").waitFor();
  await dialog.getByRole("button", { name: "Keep running" }).click();
  await dialog.waitFor({ state: "detached" });
  expectEqual(await closes(), 0, "kept running: no close");
  await fakeEmit(page, "close-requested", null);
  await dialog.getByRole("button", { name: "Stop and close" }).click();
  await waitUntil(page, () => window.__brisquelFake.callsOf("plugin:window|close").length === 1, null, "the window closed");
  const sent = (await fakeCalls(page, "export_single")).length;
  await settle(page, "export_single", true, null);
  await page.waitForTimeout(300);
  expectEqual((await fakeCalls(page, "export_single")).length, sent, "the run stopped: no photo after the close");
  expectEqual(await guards(), [true, false], "the window is told the run ended");
  // Without a run the close goes ahead at once.
  await fakeEmit(page, "close-requested", null);
  await waitUntil(page, () => window.__brisquelFake.callsOf("plugin:window|close").length === 2, null, "closed without a question");
  expectEqual(await dialog.count(), 0, "no question without a run");
});
