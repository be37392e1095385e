// The page's one way to the back end. Components use these functions, never a transport.
import { FakeBackend, type FakeHandler } from "./fake";
import { fakeDefaults } from "./fakeDefaults";
import { injectedTransport } from "./injected";
import { loopbackTransport } from "./loopback";
import { sparePool } from "./sparePool";
import type { AskArgs, CommandName, Invoke, OpenDialogOptions, SaveDialogOptions } from "./commands";
import { errorText, type BrisquelIpc, type ShellHandler, type Transport } from "./transport";

export { errorText, FakeBackend };
export type { Transport, FakeHandler };
export type { ArgsOf, CommandName, Commands, DialogFilter, Invoke, OpenDialogOptions, ResultOf, SaveDialogOptions } from "./commands";

declare global {
  interface Window {
    __BRISQUEL_IPC__?: BrisquelIpc;
    // Tests: answers to shell commands on the loopback transport.
    __BRISQUEL_SHELL__?: ShellHandler;
    // Tests: command handlers of the in-page fake, laid over its defaults.
    __BRISQUEL_FAKE_HANDLERS__?: Record<string, FakeHandler>;
    // The in-page fake in use, for tests to emit events and read calls.
    __brisquelFake?: FakeBackend;
  }
}

let current: Transport | null = null;

function pickTransport(): Transport {
  if (typeof window === "undefined") throw new Error("No transport set");
  if (window.__BRISQUEL_IPC__) return injectedTransport(window.__BRISQUEL_IPC__);
  const token = new URLSearchParams(window.location.search).get("token");
  if (token) {
    const shell = window.__BRISQUEL_SHELL__ ?? defaultShell;
    return loopbackTransport(window.location.origin, token, shell);
  }
  const fake = new FakeBackend({ ...fakeDefaults(), ...(window.__BRISQUEL_FAKE_HANDLERS__ ?? {}) });
  window.__brisquelFake = fake;
  return fake.transport();
}

export function setTransport(t: Transport | null): void {
  current = t;
}

export function transportKind(): Transport["kind"] {
  return transport().kind;
}

function transport(): Transport {
  if (!current) current = pickTransport();
  return current;
}

// Shell answers where no window exists: dialogs cancelled, no update.
export const defaultShell: ShellHandler = async (cmd) => {
  switch (cmd) {
    case "plugin:app|version":
      return "0.0.0-test";
    case "plugin:dialog|ask":
    case "plugin:dialog|confirm":
      return false;
    default:
      return null;
  }
};

/** Whether previews may ask for their layers as raw pixels: the real back end keeps them (the fake does not). */
export function rawLayersAvailable(): boolean {
  return transport().kind !== "fake";
}

type Base64Decoder = { fromBase64?: (text: string) => Uint8Array };

function fromBase64(text: unknown): Uint8Array {
  if (typeof text !== "string") throw new Error("The preview layer came back empty");
  const native = (Uint8Array as unknown as Base64Decoder).fromBase64;
  if (native) return native(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Bytes per reply of a layer's rows: each reply is read and decoded in a task of its own, none of them long. */
export const LAYER_BAND_BYTES = 1 << 19;

// Buffers of layers already written into their canvases, kept for the next layers they can hold.
const freeLayerBuffers = sparePool<ArrayBuffer>(4);

/** The largest raw layer: a 1200 x 1200 RGBA preview layer. */
export const LAYER_MAX_BYTES = 1200 * 1200 * 4;

/** Gives a layer's bytes from `fetchLayer` back once nothing reads them any more. */
export function releaseLayerBytes(bytes: Uint8Array): void {
  if (bytes.buffer instanceof ArrayBuffer) freeLayerBuffers.give(bytes.buffer);
}

let buffersPrepared = false;

// Pages of a prepared buffer written per task.
const PREPARE_STEP_BYTES = 1 << 20;

/** Makes two buffers of the largest layer's size ready for the first layers the window hands over, a megabyte per
 *  task: in the window's web process a new buffer of some megabytes costs more, page by page, than the copy into it,
 *  and two at once made the reply that brought them a long task. Once per page, and only where bytes come whole. */
export function prepareLayerBuffers(): void {
  if (buffersPrepared || !transport().bytes) return;
  buffersPrepared = true;
  const one = (left: number) => {
    const buffer = new ArrayBuffer(LAYER_MAX_BYTES);
    let written = 0;
    // Written once so its pages are in memory before a layer needs them; handed out only when all are.
    const step = () =>
      setTimeout(() => {
        const end = Math.min(written + PREPARE_STEP_BYTES, LAYER_MAX_BYTES);
        new Uint8Array(buffer, written, end - written).fill(0);
        written = end;
        if (written < LAYER_MAX_BYTES) return step();
        freeLayerBuffers.give(buffer);
        if (left > 1) one(left - 1);
      }, 0);
    step();
  };
  one(2);
}

/** A preview layer kept as raw pixels by the back end: its RGBA bytes, asked for in bands of rows when large. */
export async function fetchLayer(token: string, width: number, height: number): Promise<Uint8Array> {
  const rowBytes = width * 4;
  const t = transport();
  if (t.bytes) {
    // The window hands the pixels over as binary, in one piece, into a buffer given back by an earlier layer when
    // one large enough is free.
    const size = rowBytes * height;
    const bytes = await t.bytes(token, freeLayerBuffers.take((b) => b.byteLength >= size));
    if (bytes.byteLength !== size) throw new Error("The preview layer came back with the wrong size");
    return bytes;
  }
  const rows = Math.max(1, Math.floor(LAYER_BAND_BYTES / Math.max(1, rowBytes)));
  if (rows >= height) return fromBase64(await invoke("preview_layer", { token }));
  const bands: Array<Promise<Uint8Array>> = [];
  for (let first = 0; first < height; first += rows) {
    const rowCount = Math.min(rows, height - first);
    bands.push(invoke("preview_layer", { token, firstRow: first, rowCount }).then(fromBase64));
  }
  const parts = await Promise.all(bands);
  const bytes = new Uint8Array(parts.reduce((n, p) => n + p.byteLength, 0));
  let at = 0;
  for (const p of parts) {
    bytes.set(p, at);
    at += p.byteLength;
  }
  return bytes;
}

// The result is the command's record as the back end sends it.
export const invoke: Invoke = <K extends CommandName>(cmd: K, ...args: unknown[]) =>
  transport().invoke(cmd, args[0] as Record<string, unknown> | undefined) as never;

export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  return transport().listen(event, handler as (p: unknown) => void);
}

// Dialogs

export type AskOptions = Omit<AskArgs, "message">;

// The chosen paths as a list; empty when cancelled.
export async function openDialog(options: OpenDialogOptions): Promise<string[]> {
  const r = await invoke("plugin:dialog|open", { options });
  if (r === null || r === undefined) return [];
  return Array.isArray(r) ? r : [r];
}

export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  const r = await invoke("plugin:dialog|save", { options });
  return typeof r === "string" ? r : null;
}

export async function ask(message: string, options: AskOptions = {}): Promise<boolean> {
  return (await invoke("plugin:dialog|ask", { message, ...options })) === true;
}

export async function confirm(message: string, options: AskOptions = {}): Promise<boolean> {
  return (await invoke("plugin:dialog|confirm", { message, ...options })) === true;
}

export async function message(text: string, options: Omit<AskOptions, "okLabel" | "cancelLabel"> = {}): Promise<void> {
  await invoke("plugin:dialog|message", { message: text, ...options });
}

// Opener, process, version

export async function openUrl(url: string): Promise<void> {
  if (!/^https:\/\//i.test(url)) throw `Only https links can be opened: ${url}`;
  await invoke("plugin:opener|open_url", { url });
}

export async function revealItemInDir(path: string): Promise<void> {
  await invoke("plugin:opener|reveal_item_in_dir", { path });
}

export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}

export async function getVersion(): Promise<string> {
  return String(await invoke("plugin:app|version"));
}

// Updater

export type UpdateEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface Update {
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
  downloadAndInstall(onEvent?: (e: UpdateEvent) => void): Promise<void>;
}

interface UpdaterProgress {
  downloaded: number;
  total?: number | null;
}

export async function checkForUpdate(): Promise<Update | null> {
  const info = await invoke("plugin:updater|check");
  if (!info || typeof info.version !== "string") return null;
  return {
    version: info.version,
    currentVersion: String(info.currentVersion ?? ""),
    ...(typeof info.date === "string" ? { date: info.date } : {}),
    ...(typeof info.body === "string" ? { body: info.body } : {}),
    async downloadAndInstall(onEvent) {
      let started = false;
      let seen = 0;
      const stop = listen<UpdaterProgress>("updater-progress", (p) => {
        if (!onEvent || !p || typeof p.downloaded !== "number") return;
        if (!started && typeof p.total === "number") {
          started = true;
          onEvent({ event: "Started", data: { contentLength: p.total } });
        }
        const chunk = p.downloaded - seen;
        seen = p.downloaded;
        if (chunk > 0) onEvent({ event: "Progress", data: { chunkLength: chunk } });
      });
      try {
        await invoke("plugin:updater|download_and_install");
        onEvent?.({ event: "Finished" });
      } finally {
        stop();
      }
    },
  };
}

// Drag and drop of files onto the window

export type DragDropEvent =
  | { type: "enter" | "over" | "drop"; paths: string[]; position: { x: number; y: number } }
  | { type: "leave" };

interface DragPayload {
  paths?: unknown;
  position?: { x?: unknown; y?: unknown };
}

function dragPayload(type: "enter" | "over" | "drop", p: unknown): DragDropEvent {
  const d = (p ?? {}) as DragPayload;
  const paths = Array.isArray(d.paths) ? d.paths.filter((x): x is string => typeof x === "string") : [];
  const x = typeof d.position?.x === "number" ? d.position.x : 0;
  const y = typeof d.position?.y === "number" ? d.position.y : 0;
  return { type, paths, position: { x, y } };
}

export function onDragDrop(handler: (e: DragDropEvent) => void): () => void {
  const stops = [
    listen("drag-enter", (p) => handler(dragPayload("enter", p))),
    listen("drag-over", (p) => handler(dragPayload("over", p))),
    listen("drag-drop", (p) => handler(dragPayload("drop", p))),
    listen("drag-leave", () => handler({ type: "leave" })),
  ];
  return () => stops.forEach((s) => s());
}

// Clipboard of the page

export async function writeClipboard(text: string): Promise<void> {
  if (typeof navigator !== "undefined" && navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // fall through to the selection copy
    }
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand("copy");
  area.remove();
  if (!ok) throw "Copy to the clipboard failed";
}
