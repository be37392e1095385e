import { Listeners, type ShellHandler, type Transport } from "./transport";

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

type StreamMessage =
  | { type: "event"; event: string; payload: unknown }
  | { type: "reply"; id: number; ok: true; value: unknown }
  | { type: "reply"; id: number; ok: false; error: string };

// The test server's transport: POST /invoke, replies and events on one event stream.
// Shell commands never reach the server; `shell` answers them.
export function loopbackTransport(base: string, token: string, shell: ShellHandler): Transport {
  const listeners = new Listeners();
  const pending = new Map<number, Pending>();
  let nextId = 1;
  const stream = new EventSource(`${base}/stream?token=${encodeURIComponent(token)}`);
  // The server answers POST /invoke before the reply is on the stream, so the stream must be open first.
  const opened = new Promise<void>((resolve) => {
    stream.addEventListener("open", () => resolve(), { once: true });
  });

  stream.onmessage = (ev: MessageEvent<string>) => {
    let msg: StreamMessage;
    try {
      msg = JSON.parse(ev.data) as StreamMessage;
    } catch {
      return;
    }
    if (msg.type === "event") {
      listeners.emit(msg.event, msg.payload);
    } else if (msg.type === "reply") {
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if (msg.ok) p.resolve(msg.value);
      else p.reject(msg.error);
    }
  };

  return {
    kind: "loopback",
    async invoke(cmd, args) {
      if (cmd.startsWith("plugin:")) return shell(cmd, args ?? {});
      await opened;
      const id = nextId++;
      const reply = new Promise<unknown>((resolve, reject) => pending.set(id, { resolve, reject }));
      // The reply may come on the stream before the POST is answered: a rejection then waits here for the caller
      // instead of counting as unhandled.
      reply.catch(() => {});
      let res: Response;
      try {
        res = await fetch(`${base}/invoke`, {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Brisquel-Token": token },
          body: JSON.stringify({ id, cmd, args: args ?? {} }),
        });
      } catch (e) {
        pending.delete(id);
        throw e;
      }
      if (res.status !== 202) {
        pending.delete(id);
        throw `Test server refused ${cmd}: HTTP ${res.status}`;
      }
      return reply;
    },
    listen: (event, handler) => listeners.add(event, handler),
  };
}
