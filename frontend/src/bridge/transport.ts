// What every transport to the back end provides: program and shell commands, and events.
export type EventHandler = (payload: unknown) => void;

export interface Transport {
  readonly kind: "window" | "loopback" | "fake";
  // Rejects with the back end's plain error text.
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // Returns a function that removes the handler at once.
  listen(event: string, handler: EventHandler): () => void;
  // Bytes held by the back end under a name, as they are (only where the transport carries binary): a view of exactly
  // their size, over `into` when it is large enough.
  bytes?(name: string, into?: ArrayBuffer): Promise<Uint8Array>;
}

// The window's injected bridge.
export interface BrisquelIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(id: number): void;
  bytes?(name: string, into?: ArrayBuffer): Promise<Uint8Array>;
}

// Answers shell commands ("plugin:...") where no shell exists (tests, the loopback transport).
export type ShellHandler = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

// The error of a rejected call as plain text.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

// Local event fan-out shared by the loopback and fake transports.
export class Listeners {
  private next = 1;
  private readonly byEvent = new Map<string, Map<number, EventHandler>>();

  add(event: string, handler: EventHandler): () => void {
    const id = this.next++;
    let set = this.byEvent.get(event);
    if (!set) {
      set = new Map();
      this.byEvent.set(event, set);
    }
    set.set(id, handler);
    return () => {
      const s = this.byEvent.get(event);
      if (!s) return;
      s.delete(id);
      if (s.size === 0) this.byEvent.delete(event);
    };
  }

  emit(event: string, payload: unknown): void {
    const set = this.byEvent.get(event);
    if (!set) return;
    // A handler may unlisten others while we deliver.
    for (const [id, handler] of [...set]) {
      if (set.has(id)) handler(payload);
    }
  }

  count(event: string): number {
    return this.byEvent.get(event)?.size ?? 0;
  }
}
