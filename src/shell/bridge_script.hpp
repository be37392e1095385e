#pragma once
// The script injected before the page's own: window.__BRISQUEL_IPC__ with invoke, listen and unlisten. Calls go
// out through the "brisquel" message handler as JSON text; the shell delivers replies and events in one ordered
// batch through __deliver. Each page load draws its own id and sends it with every call; a reply carries it back
// and only the load that made the call takes it, so a reload never hands an old reply to a new call.
#include <string_view>

namespace brisquel::shell {

inline constexpr std::string_view kBridgeScript = R"js((() => {
  if (window.__BRISQUEL_IPC__ || !window.webkit || !window.webkit.messageHandlers.brisquel) return;
  const channel = window.webkit.messageHandlers.brisquel;
  // The web-process extension's ask for bytes, taken off the global before the page's own scripts run.
  const askBytes = typeof window.__BRISQUEL_BYTES__ === "function" ? window.__BRISQUEL_BYTES__ : null;
  delete window.__BRISQUEL_BYTES__;
  const page = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16).padStart(8, "0")).join("");
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  const deliver = (items) => {
    for (const item of items) {
      if (item.t === "r") {
        if (item.page !== page) continue;
        const call = pending.get(item.id);
        if (!call) continue;
        pending.delete(item.id);
        if (item.ok) call.resolve(item.v);
        else call.reject(item.e);
      } else {
        for (const listener of Array.from(listeners.values())) {
          if (listener.event !== item.n) continue;
          try {
            listener.handler(item.p);
          } catch (error) {
            console.error(error);
          }
        }
      }
    }
  };
  const ipc = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        try {
          post({ id, page, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (error) {
          pending.delete(id);
          reject(String(error));
        }
      });
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
  };
  // Bytes held under a name (a preview layer's pixels) as a Uint8Array of their size; rejects with a text when not
  // held. An ArrayBuffer passed in holds them when it is large enough.
  if (askBytes)
    ipc.bytes = (name, into) =>
      new Promise((resolve, reject) => askBytes(String(name), into instanceof ArrayBuffer ? into : null, resolve, reject));
  Object.defineProperty(ipc, "__deliver", { value: deliver });
  Object.freeze(ipc);
  Object.defineProperty(window, "__BRISQUEL_IPC__", { value: ipc, writable: false, configurable: false });
  post({ ready: true });
})();
)js";

}  // namespace brisquel::shell
