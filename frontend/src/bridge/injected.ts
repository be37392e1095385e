import type { BrisquelIpc, Transport } from "./transport";

// The window's bridge, injected before the page's scripts run.
export function injectedTransport(ipc: BrisquelIpc): Transport {
  const bytes = ipc.bytes?.bind(ipc);
  return {
    kind: "window",
    invoke: (cmd, args) => ipc.invoke(cmd, args ?? {}),
    ...(bytes ? { bytes } : {}),
    listen(event, handler) {
      const id = ipc.listen(event, handler);
      let live = true;
      return () => {
        if (!live) return;
        live = false;
        ipc.unlisten(id);
      };
    },
  };
}
