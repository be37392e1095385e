import { afterEach, describe, expect, it, vi } from "vitest";
import { checkForUpdate, errorText, FakeBackend, invoke, listen, onDragDrop, openUrl, setTransport, type UpdateEvent } from ".";
import { injectedTransport } from "./injected";
import { loopbackTransport } from "./loopback";
import type { BrisquelIpc } from "./transport";

afterEach(() => setTransport(null));

describe("injected bridge", () => {
  it("passes calls through and removes a listener once, synchronously", async () => {
    const handlers = new Map<number, (p: unknown) => void>();
    const ipc: BrisquelIpc = {
      invoke: vi.fn(async (cmd: string) => (cmd === "bad" ? Promise.reject("Command bad not found") : 7)),
      listen: vi.fn((_e: string, h: (p: unknown) => void) => {
        const id = handlers.size + 1;
        handlers.set(id, h);
        return id;
      }),
      unlisten: vi.fn((id: number) => handlers.delete(id)),
    };
    setTransport(injectedTransport(ipc));
    expect(await invoke("load_settings")).toBe(7);
    expect(ipc.invoke).toHaveBeenCalledWith("load_settings", {});
    // @ts-expect-error a name outside the command map does not type-check; at run time it is refused
    await expect(invoke("bad")).rejects.toBe("Command bad not found");

    const got: unknown[] = [];
    const stop = listen("x", (p) => got.push(p));
    handlers.get(1)?.("a");
    stop();
    stop();
    expect(handlers.size).toBe(0);
    expect(ipc.unlisten).toHaveBeenCalledTimes(1);
    expect(got).toEqual(["a"]);
  });
});

describe("command map", () => {
  it("checks names and argument fields at compile time and passes the record through", async () => {
    const fake = new FakeBackend({ get_thumbnail: (a) => `thumb:${String(a.imagePath)}`, scan_folder: () => ["/a.png"] });
    setTransport(fake.transport());
    const thumb: string = await invoke("get_thumbnail", { imagePath: "/p.jpg" });
    expect(thumb).toBe("thumb:/p.jpg");
    // @ts-expect-error a misspelt argument field
    await invoke("get_thumbnail", { imagePth: "/p.jpg" }).catch(() => {});
    // @ts-expect-error a missing argument record
    await invoke("scan_folder").catch(() => {});
    // @ts-expect-error a misspelt command
    await invoke("scan_folders", { path: "/" }).catch(() => {});
    expect(fake.calls.map((c) => c.cmd)).toEqual(["get_thumbnail", "get_thumbnail", "scan_folder", "scan_folders"]);
  });
});

describe("fake back end", () => {
  it("records calls, rejects unknown commands and delivers events only to live listeners", async () => {
    const fake = new FakeBackend({ echo: (a) => a.v, fail: () => Promise.reject("broken") });
    const t = fake.transport();
    setTransport(t);
    expect(await t.invoke("echo", { v: 3 })).toBe(3);
    await expect(t.invoke("fail")).rejects.toBe("broken");
    await expect(t.invoke("nope")).rejects.toBe("Command nope not found");
    expect(fake.calls.map((c) => c.cmd)).toEqual(["echo", "fail", "nope"]);

    const got: unknown[] = [];
    const stopA = listen("e", (p) => {
      got.push(["a", p]);
      stopB();
    });
    const stopB = listen("e", (p) => got.push(["b", p]));
    fake.emit("e", 1);
    stopA();
    fake.emit("e", 2);
    expect(got).toEqual([["a", 1]]);
    expect(fake.listenerCount("e")).toBe(0);
  });
});

describe("shell helpers", () => {
  it("turns updater progress into Started and Progress events and stops listening", async () => {
    const fake = new FakeBackend({
      "plugin:updater|check": () => ({ version: "2.0.0", currentVersion: "1.0.0", body: "<b>notes</b>" }),
      "plugin:updater|download_and_install": (_a, f) => {
        f.emit("updater-progress", { downloaded: 100, total: 1000 });
        f.emit("updater-progress", { downloaded: 400, total: 1000 });
        return null;
      },
    });
    setTransport(fake.transport());
    const update = await checkForUpdate();
    expect(update?.body).toBe("<b>notes</b>");
    const events: UpdateEvent[] = [];
    await update?.downloadAndInstall((e) => events.push(e));
    expect(events).toEqual([
      { event: "Started", data: { contentLength: 1000 } },
      { event: "Progress", data: { chunkLength: 100 } },
      { event: "Progress", data: { chunkLength: 300 } },
      { event: "Finished" },
    ]);
    expect(fake.listenerCount("updater-progress")).toBe(0);
  });

  it("normalises drag payloads and refuses non-https links", async () => {
    const fake = new FakeBackend({ "plugin:opener|open_url": () => null });
    setTransport(fake.transport());
    const seen: unknown[] = [];
    const stop = onDragDrop((e) => seen.push(e));
    fake.emit("drag-drop", { paths: ["/a.jpg", 5], position: { x: 3, y: 4 } });
    fake.emit("drag-over", { paths: [], position: {} });
    fake.emit("drag-leave", null);
    stop();
    fake.emit("drag-drop", { paths: ["/b.jpg"], position: { x: 0, y: 0 } });
    expect(seen).toEqual([
      { type: "drop", paths: ["/a.jpg"], position: { x: 3, y: 4 } },
      { type: "over", paths: [], position: { x: 0, y: 0 } },
      { type: "leave" },
    ]);
    for (const refused of ["file:///etc/passwd", "http://example.com/", "javascript:alert(1)", " https://example.com/"])
      await expect(openUrl(refused)).rejects.toMatch(/https/);
    await openUrl("https://example.com/x");
    expect(fake.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.com/x" }]);
  });
});

describe("error texts", () => {
  it.each<[string, unknown, string]>([
    ["a text", "Disk full", "Disk full"],
    ["an Error", new Error("Disk full"), "Disk full"],
    ["a thrown DOMException", new DOMException("Aborted", "AbortError"), "Aborted"],
    ["an object", { code: 5 }, '{"code":5}'],
    ["nothing", undefined, "undefined"],
  ])("%s is shown as its text", (_, e, text) => expect(errorText(e)).toBe(text));
});

describe("loopback transport", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("a rejection that arrives before the POST is answered reaches the caller and nowhere else", async () => {
    let stream: { onmessage: ((ev: { data: string }) => void) | null } | null = null;
    vi.stubGlobal(
      "EventSource",
      class {
        onmessage: ((ev: { data: string }) => void) | null = null;
        constructor() {
          stream = this;
        }
        addEventListener(_: string, open: () => void) {
          queueMicrotask(open);
        }
      },
    );
    // The server puts the reply on the stream before its answer to the POST arrives.
    vi.stubGlobal("fetch", (_url: string, init: { body: string }) => {
      const { id } = JSON.parse(init.body) as { id: number };
      stream!.onmessage!({ data: JSON.stringify({ type: "reply", id, ok: false, error: "Command nope not found" }) });
      return new Promise((resolve) => setTimeout(() => resolve({ status: 202 }), 20));
    });
    const unhandled: unknown[] = [];
    const record = (e: unknown) => unhandled.push(e);
    process.on("unhandledRejection", record);
    try {
      const t = loopbackTransport("http://127.0.0.1:1", "t", async () => null);
      await expect(t.invoke("nope", {})).rejects.toBe("Command nope not found");
      await new Promise((r) => setTimeout(r, 10));
    } finally {
      process.off("unhandledRejection", record);
    }
    expect(unhandled).toEqual([]);
  });
});
