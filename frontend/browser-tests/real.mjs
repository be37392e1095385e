// The real back end through the loopback test server, with a data folder of its own.
import { spawn } from "node:child_process";
import { deflateSync } from "node:zlib";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { distDir } from "./harness.mjs";

const here = new URL(".", import.meta.url).pathname;
const buildDir = resolve(process.env.BRISQUEL_BUILD_DIR ?? resolve(here, "..", "..", "build"));
export const serverPath = process.env.BRISQUEL_TEST_SERVER ?? join(buildDir, "bin", "brisquel-test-server");
export const samplesDir = resolve(here, "..", "..", "samples");

// A background-removal model for the model slot: BRISQUEL_TEST_MODEL, else the tests' stand-in.
export function standInModel() {
  const candidates = [process.env.BRISQUEL_TEST_MODEL, join(buildDir, "test-models", "birefnet-lite.onnx")].filter(Boolean);
  return candidates.find((p) => existsSync(p)) ?? null;
}

export function realBackendReady() {
  return existsSync(serverPath) && standInModel() !== null;
}

// A data folder with the model in place and the given saved settings; photos copied into a folder.
export function makeWorkspace(settings, model = standInModel()) {
  const root = mkdtempSync(join(tmpdir(), "brisquel-page-"));
  const app = join(root, "data", "com.brisquel.desktop");
  mkdirSync(join(app, "models"), { recursive: true });
  copyFileSync(model, join(app, "models", "birefnet-lite-fp32.onnx"));
  writeFileSync(join(app, "settings.json"), JSON.stringify(settings));
  const photos = join(root, "photos");
  mkdirSync(photos);
  for (const f of ["mug.jpg", "bottle.png", "sneaker.webp"]) copyFileSync(join(samplesDir, f), join(photos, f));
  const out = join(root, "out");
  mkdirSync(out);
  return { root, dataHome: join(root, "data"), photos, out };
}

// Starts the server on the built page (or another build of it); resolves with its address (token included) and a
// stop function.
export function startServer(dataHome, staticDir = distDir) {
  return new Promise((ok, fail) => {
    const child = spawn(serverPath, ["--static", staticDir], {
      env: { ...process.env, XDG_DATA_HOME: dataHome },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let text = "";
    let log = "";
    child.stderr.on("data", (d) => {
      log = (log + d).slice(-4000);
    });
    const timer = setTimeout(() => fail(new Error(`test server did not start: ${log}`)), 20000);
    child.stdout.on("data", (d) => {
      text += d;
      const line = text.split("\n").find((l) => l.startsWith("http://"));
      if (line) {
        clearTimeout(timer);
        ok({ url: line.trim(), stop: () => child.kill("SIGTERM"), log: () => log });
      }
    });
    child.on("exit", (code) => fail(new Error(`test server exited (${code}): ${log}`)));
  });
}

// Decodes an image file in the page; resolves with its size.
export function decodeInPage(page, file) {
  const b64 = readFileSync(file).toString("base64");
  return page.evaluate(async (data) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const bmp = await createImageBitmap(new Blob([bytes]));
    return { width: bmp.width, height: bmp.height };
  }, b64);
}

// Dialog answers for the loopback transport: open (files or a folder) and save.
export function installShell(answers) {
  window.__BRISQUEL_SHELL__ = async (cmd, args) => {
    const o = (args && args.options) || {};
    switch (cmd) {
      case "plugin:dialog|open":
        return o.directory ? answers.folder : answers.files;
      case "plugin:dialog|save":
        return answers.save;
      case "plugin:app|version":
        return "0.0.0-test";
      case "plugin:dialog|ask":
      case "plugin:dialog|confirm":
        return true;
      default:
        return null;
    }
  };
}

// A light w x h RGB PNG with a dark product filling [x0, x1) x [y0, y1): what the stand-in model cuts out exactly.
export function writeProductPng(path, w, h, [x0, y0, x1, y1]) {
  const row = 1 + w * 3;
  const raw = Buffer.alloc(row * h, 235);
  for (let y = 0; y < h; y++) {
    raw[y * row] = 0;
    if (y < y0 || y >= y1) continue;
    raw.fill(30, y * row + 1 + x0 * 3, y * row + 1 + x1 * 3);
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const png = Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
  writeFileSync(path, png);
  return path;
}

// The stand-in four-times upscaler (nearest neighbour) of the tests, when built.
export function standInUpscaler() {
  const p = join(buildDir, "test-models", "realesrgan-x4.onnx");
  return existsSync(p) ? p : null;
}
