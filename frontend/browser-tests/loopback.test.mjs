// The page's loopback transport against a stand-in speaking the test server's protocol, and against the real
// back end through build/bin/brisquel-test-server when it is built.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { distDir, expectEqual, expectTrue, frames, screenshot, test } from "./harness.mjs";

// `replyFirst`: each reply goes out on the stream before the POST is answered.
function stubServer(handlers, { replyFirst = false } = {}) {
  const token = "t0k3n";
  const streams = new Set();
  const send = (msg) => streams.forEach((res) => res.write(`data: ${JSON.stringify(msg)}\n\n`));
  const invokes = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (req.method === "POST" && url.pathname === "/invoke") {
      if (req.headers["x-brisquel-token"] !== token) {
        res.writeHead(403).end();
        return;
      }
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        if (!replyFirst) res.writeHead(202).end();
        const { id, cmd, args } = JSON.parse(body);
        invokes.push({ cmd, args });
        const h = handlers[cmd];
        setTimeout(() => {
          if (replyFirst) setTimeout(() => res.writeHead(202).end(), 50);
          if (!h) return send({ type: "reply", id, ok: false, error: `Command ${cmd} not found` });
          try {
            send({ type: "reply", id, ok: true, value: h(args, send) });
          } catch (e) {
            send({ type: "reply", id, ok: false, error: String(e) });
          }
        }, replyFirst ? 0 : 5);
      });
      return;
    }
    if (url.pathname === "/stream") {
      if (url.searchParams.get("token") !== token) {
        res.writeHead(403).end();
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(": open\n\n");
      streams.add(res);
      req.on("close", () => streams.delete(res));
      return;
    }
    const file = join(distDir, url.pathname === "/" ? "index.html" : url.pathname.slice(1));
    if (!file.startsWith(distDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
    res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () =>
      ok({
        url: `http://127.0.0.1:${server.address().port}/?token=${token}`,
        invokes,
        send,
        close: () => {
          streams.forEach((r) => r.end());
          server.close();
        },
      }),
    ),
  );
}

test("loopback transport: replies by id, rejections as text, events, shell answered in the page", async ({ page }) => {
  const stub = await stubServer({
    load_settings: () => ({ bgModelId: "ben2", telemetryNoticeShown: true, dismissBrushHint: true }),
    check_gpu_setup: () => ({ type: "NoNvidiaGpu" }),
    check_models: () => [["ben2", true]],
    preload_bg_model: () => null,
    agent_setup_info: () => {
      throw "Cannot find the program path: gone";
    },
  });
  try {
    await page.addInitScript(() => {
      window.__BRISQUEL_SHELL__ = async (cmd) => (cmd === "plugin:app|version" ? "9.9.9" : null);
    });
    await page.goto(stub.url);
    await page.getByTestId("header").waitFor();
    await page.getByText("CPU only").waitFor();
    await page.getByRole("button", { name: "About" }).click();
    await page.getByText("Product Photo Enhancer · Version 9.9.9").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Use with Claude" }).click();
    await page.getByText("Cannot find the program path: gone").waitFor();
    await page.keyboard.press("Escape");
    stub.send({ type: "event", event: "drag-drop", payload: { paths: ["/photos/a.jpg"], position: { x: 1, y: 1 } } });
    await page.locator('[data-testid=strip-tile][title="a.jpg"]').waitFor();
    expectTrue(!stub.invokes.some((i) => i.cmd.startsWith("plugin:")), "shell commands stay in the page");
    expectEqual(stub.invokes.find((i) => i.cmd === "preload_bg_model")?.args, { bgModelId: "ben2" }, "args");
  } finally {
    stub.close();
  }
});

test("loopback transport: a rejection that arrives before the POST is answered reaches its caller", async ({ page, errors }) => {
  const stub = await stubServer(
    {
      load_settings: () => ({ bgModelId: "ben2", telemetryNoticeShown: true, dismissBrushHint: true }),
      check_gpu_setup: () => ({ type: "NoNvidiaGpu" }),
      check_models: () => [["ben2", true]],
      agent_setup_info: () => {
        throw "Cannot find the program path: gone";
      },
    },
    { replyFirst: true },
  );
  try {
    await page.goto(stub.url);
    await page.getByTestId("header").waitFor();
    await page.getByRole("button", { name: "Use with Claude" }).click();
    await page.getByText("Cannot find the program path: gone").waitFor();
    expectEqual(errors, [], "uncaught errors");
  } finally {
    stub.close();
  }
});

const root = resolve(new URL(".", import.meta.url).pathname, "..", "..");
const buildDir = resolve(process.env.BRISQUEL_BUILD_DIR ?? join(root, "build"));
const testServer = join(buildDir, "bin", "brisquel-test-server");

function startTestServer(dataHome) {
  const child = spawn(testServer, ["--static", distDir], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: dataHome },
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error("test server printed no address")), 15000);
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n").find((l) => l.startsWith("http://127.0.0.1:"));
      if (line) {
        clearTimeout(timer);
        ok({ url: line.trim(), stop: () => child.kill("SIGTERM") });
      }
    });
    child.on("exit", (code) => fail(new Error(`test server exited with ${code}`)));
  });
}

if (existsSync(testServer)) {
  test("real back end: starts with a stand-in model on disk, reaches the main screen, settings round-trip", async ({ page }) => {
    const dataHome = mkdtempSync(join(tmpdir(), "brisquel-page-"));
    const appDir = join(dataHome, "com.brisquel.desktop");
    const { mkdirSync, writeFileSync } = await import("node:fs");
    mkdirSync(join(appDir, "models"), { recursive: true });
    const models = process.env.BRISQUEL_TEST_MODELS_DIR ?? join(buildDir, "test-models");
    const standIn = models && existsSync(join(models, "birefnet-lite.onnx")) ? readFileSync(join(models, "birefnet-lite.onnx")) : Buffer.from("stand-in");
    writeFileSync(join(appDir, "models", "birefnet-lite.onnx"), standIn);
    writeFileSync(join(appDir, "settings.json"), JSON.stringify({ bgModelId: "birefnet-lite", jpegQuality: 77 }));
    const server = await startTestServer(dataHome);
    try {
      await page.goto(server.url);
      await page.getByTestId("header").waitFor({ timeout: 30000 });
      await screenshot(page, "real-backend-main");
      // The usage notice saves through the real command; the file keeps the other keys, and a new start reads it.
      await page.getByRole("button", { name: "Got it" }).click();
      const file = join(appDir, "settings.json");
      const deadline = Date.now() + 10000;
      let onDisk = {};
      while (Date.now() < deadline) {
        onDisk = JSON.parse(readFileSync(file, "utf8"));
        if (onDisk.telemetryNoticeShown === true) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      expectEqual([onDisk.telemetryNoticeShown, onDisk.jpegQuality, onDisk.bgModelId], [true, 77, "birefnet-lite"], "merged into the file");
      await page.reload();
      // The main screen comes with the loaded settings, and with the notice when they ask for it.
      await page.locator("[data-screen=main]").waitFor({ timeout: 30000 });
      await frames(page);
      expectEqual(await page.getByTestId("usage-notice").count(), 0, "the saved answer is read back");
    } finally {
      server.stop();
      rmSync(dataHome, { recursive: true, force: true });
    }
  });
} else {
  console.log(`skip real back end test: ${testServer} is not built`);
}
