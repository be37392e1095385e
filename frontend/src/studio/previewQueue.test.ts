import { describe, expect, it } from "vitest";
import { createPreviewQueue } from "./previewQueue";

// Runs that end when the test says so.
function setup() {
  const runs: { photo: string; force: boolean; end: (ok: boolean) => void }[] = [];
  let shown: string | null = "/a.jpg";
  const q = createPreviewQueue(
    (photo, force) => new Promise<void>((resolve, reject) => runs.push({ photo, force, end: (ok) => (ok ? resolve() : reject(new Error("failed"))) })),
    () => shown,
  );
  const settled: string[] = [];
  const ask = (photo: string, force: boolean, name: string) => void q.request(photo, force).then(() => settled.push(name));
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return { q, runs, settled, ask, flush, show: (p: string | null) => (shown = p) };
}

describe("preview queue", () => {
  it("sends only the newest of the requests made while one runs, and settles every caller", async () => {
    const { q, runs, settled, ask, flush } = setup();
    ask("/a.jpg", false, "first");
    ask("/a.jpg", false, "second");
    ask("/a.jpg", false, "third");
    expect(runs.map((r) => r.photo)).toEqual(["/a.jpg"]);
    runs[0]!.end(true);
    await flush();
    expect(settled).toEqual(["first"]);
    expect(runs).toHaveLength(2);
    expect(q.busy()).toBe(true);
    runs[1]!.end(true);
    await flush();
    expect(settled).toEqual(["first", "second", "third"]);
    expect(runs).toHaveLength(2);
    expect(q.busy()).toBe(false);
  });

  it("keeps a replaced request's force, and goes on after a failed run", async () => {
    const { runs, ask, flush } = setup();
    ask("/a.jpg", false, "auto");
    ask("/a.jpg", true, "process");
    ask("/a.jpg", false, "auto again");
    runs[0]!.end(false);
    await flush();
    expect(runs.map((r) => r.force)).toEqual([false, true]);
  });

  it.each([false, true])("drops a waiting request whose photo is no longer shown (forced: %s)", async (force) => {
    const { q, runs, settled, ask, flush, show } = setup();
    ask("/a.jpg", false, "running");
    ask("/a.jpg", force, "waiting");
    show("/b.jpg");
    runs[0]!.end(true);
    await flush();
    expect(runs).toHaveLength(1);
    expect(settled).toEqual(["running", "waiting"]);
    expect(q.busy()).toBe(false);
  });
});
