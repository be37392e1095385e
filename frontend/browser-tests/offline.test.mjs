// A first start that works offline, and a damaged model told as the model's problem with the ways to a working one.
import { expectEqual, expectTrue, screenshot, test } from "./harness.mjs";
import { fakeCalls, fakeEmit, openWithFake, screenOf } from "./fake.mjs";
import { installEditorFake } from "./editorFake.mjs";

const OFFLINE = "No internet connection. Connect and press Retry, or use a model file you already have.";

async function openChooser(page, baseUrl, opts) {
  await openWithFake(page, baseUrl, installEditorFake, { downloaded: [], offline: true, settings: { bgModelId: null }, ...opts });
  await page.getByText("Welcome to Brisquel").waitFor();
}

const WAYS = [
  {
    name: "Retry after the download failed offline stays in the chooser with the plain error",
    opts: {},
    act: async (page) => {
      await page.getByRole("button", { name: "Download & Continue" }).click();
      await page.getByTestId("model-error").waitFor();
      expectEqual(await page.getByTestId("model-error").innerText(), OFFLINE, "plain words with the next step");
      await screenshot(page, "offline-chooser-error");
      await page.getByRole("button", { name: "Retry" }).click();
      await page.getByTestId("model-error").filter({ hasText: OFFLINE }).waitFor();
    },
    screen: "model-chooser",
    downloads: 2,
    files: [],
  },
  {
    name: "a model file the user has is checked and installed under the chosen id",
    opts: { open: "/home/me/Downloads/model_fp16.onnx" },
    act: async (page) => {
      await page.getByRole("button", { name: "Use a model file I already have" }).click();
      await page.getByTestId("header").waitFor();
    },
    screen: "main",
    downloads: 0,
    files: [{ modelId: "birefnet-lite-fp32", path: "/home/me/Downloads/model_fp16.onnx" }],
  },
  {
    name: "a file that does not load is refused with its reason",
    opts: { open: "/home/me/broken.onnx", badModelFiles: ["/home/me/broken.onnx"] },
    act: async (page) => {
      await page.getByRole("button", { name: "Use a model file I already have" }).click();
      await page.getByTestId("model-error").waitFor();
      expectTrue((await page.getByTestId("model-error").innerText()).startsWith("broken.onnx could not be loaded as the birefnet-lite-fp32 model"), "reason shown");
      await screenshot(page, "offline-chooser-bad-file");
    },
    screen: "model-chooser",
    downloads: 0,
    files: [{ modelId: "birefnet-lite-fp32", path: "/home/me/broken.onnx" }],
  },
  {
    name: "continuing without background removal opens the editor",
    opts: {},
    act: async (page) => {
      await page.getByRole("button", { name: "Continue without background removal" }).click();
      await page.getByTestId("header").waitFor();
    },
    screen: "main",
    downloads: 0,
    files: [],
  },
];

for (const w of WAYS) {
  test(`offline: ${w.name}`, async ({ page, baseUrl }) => {
    await openChooser(page, baseUrl, w.opts);
    await w.act(page);
    expectEqual(await screenOf(page), w.screen, "screen");
    expectEqual((await fakeCalls(page, "download_model_cmd")).length, w.downloads, "downloads asked for");
    expectEqual(await fakeCalls(page, "use_model_file"), w.files, "model files installed");
  });
}

test("offline: a model that cannot be loaded is said once, with a download again and a file to choose", async ({ page, baseUrl }) => {
  const damaged = "Background model 'birefnet-lite-fp32' could not be loaded (the file is damaged, incomplete or not a model): Load model from /data/models/birefnet-lite-fp32.onnx failed:Protobuf parsing failed.";
  await openWithFake(page, baseUrl, installEditorFake, { settings: { mode: "quick" }, failExport: ["/p/a.jpg", "/p/b.jpg"], failExportText: damaged });
  await page.getByTestId("drop-zone").waitFor();
  await fakeEmit(page, "drag-drop", { paths: ["/p/a.jpg", "/p/b.jpg"], position: { x: 10, y: 10 } });
  await page.getByRole("button", { name: "Process 2 photos" }).click();
  await page.getByTestId("model-problem").waitFor();
  expectEqual(await page.getByTestId("quick-summary-text").innerText(), "Finished. 0 photos exported, 2 failed, 0 not done.", "summary");
  await screenshot(page, "model-problem");
  await page.getByRole("button", { name: "Download it again" }).click();
  await page.getByTestId("model-problem").waitFor({ state: "detached" });
  expectEqual(await fakeCalls(page, "download_model_cmd"), [{ modelId: "birefnet-lite-fp32", replace: true }], "downloaded over the damaged file");
  expectEqual((await fakeCalls(page, "preload_bg_model")).at(-1), { bgModelId: "birefnet-lite-fp32" }, "loaded again");
});
