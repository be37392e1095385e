import { waitUntil } from "./harness.mjs";

// Opens the built page on the in-page fake back end. `setup` runs in the page before its scripts:
// it may set window.__BRISQUEL_FAKE_HANDLERS__ (command -> (args, fake) => value), laid over the defaults.
export async function openWithFake(page, baseUrl, setup, arg) {
  // Helpers every test may use: a command that waits until the test settles it.
  await page.addInitScript(() => {
    window.__held = {};
    window.__hold = (name) =>
      new Promise((resolve, reject) => {
        window.__held[name] = { resolve, reject };
      });
  });
  if (setup) await page.addInitScript(setup, arg);
  await page.goto(`${baseUrl}/`);
}

export function settle(page, name, ok, value) {
  return page.evaluate(
    ([n, o, v]) => {
      const h = window.__held[n];
      if (!h) throw new Error(`nothing held as ${n}`);
      delete window.__held[n];
      if (o) h.resolve(v);
      else h.reject(v);
    },
    [name, ok, value],
  );
}

export async function waitHeld(page, name) {
  await waitUntil(page, (n) => Boolean(window.__held[n]), name);
}

export function fakeCalls(page, cmd) {
  return page.evaluate((c) => window.__brisquelFake.callsOf(c), cmd);
}

export function fakeEmit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__brisquelFake.emit(e, p), [event, payload]);
}

export function fakeListenerCount(page, event) {
  return page.evaluate((e) => window.__brisquelFake.listenerCount(e), event);
}

export function screenOf(page) {
  return page.locator("[data-screen]").getAttribute("data-screen");
}
