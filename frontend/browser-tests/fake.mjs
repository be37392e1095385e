// Opens the built page on the in-page fake back end. `setup` runs in the page before its scripts:
// it may set window.__BRISQUEL_FAKE_HANDLERS__ (command -> (args, fake) => value).
export async function openWithFake(page, baseUrl, setup, arg) {
  if (setup) await page.addInitScript(setup, arg);
  await page.goto(`${baseUrl}/`);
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
