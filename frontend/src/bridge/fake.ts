import { Listeners, type Transport } from "./transport";

export type FakeHandler = (args: Record<string, unknown>, fake: FakeBackend) => unknown;

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

// An in-page back end for tests and for running the page without one.
// Handlers return a value or a promise; a thrown or rejected value becomes the rejection.
export class FakeBackend {
  readonly calls: FakeCall[] = [];
  private readonly listeners = new Listeners();
  private readonly handlers = new Map<string, FakeHandler>();

  constructor(handlers: Record<string, FakeHandler> = {}) {
    for (const [cmd, h] of Object.entries(handlers)) this.handlers.set(cmd, h);
  }

  on(cmd: string, handler: FakeHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  emit(event: string, payload: unknown): void {
    this.listeners.emit(event, payload);
  }

  listenerCount(event: string): number {
    return this.listeners.count(event);
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  transport(): Transport {
    return {
      kind: "fake",
      invoke: async (cmd, args) => {
        const a = args ?? {};
        this.calls.push({ cmd, args: structuredClone(a) });
        const h = this.handlers.get(cmd);
        if (!h) throw `Command ${cmd} not found`;
        return await h(a, this);
      },
      listen: (event, handler) => this.listeners.add(event, handler),
    };
  }
}
