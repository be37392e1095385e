import { describe, expect, it } from "vitest";
import { startRun, type RunPhoto } from "./photoRun";

const photos: RunPhoto[] = ["/a", "/b", "/c"].map((path, entry) => ({ entry, path }));

describe("photo run", () => {
  it.each([
    ["a failure is recorded and the run goes on", false, ["/a", "/b", "/c"], ["/a", "/c"], ["/b"], []],
    ["a run told to stop ends at the first failure", true, ["/a", "/b"], ["/a"], ["/b"], ["/c"]],
  ])("%s", async (_name, stopOnFailure, stepped, done, failed, notDone) => {
    const seen: string[] = [];
    const run = startRun({
      photos,
      stopOnFailure,
      step: async (p) => {
        seen.push(p.path);
        if (p.path === "/b") throw "broken";
        return p.path.toUpperCase();
      },
    });
    const o = await run.finished;
    expect(seen).toEqual(stepped);
    expect(o.done.map((d) => d.photo.path)).toEqual(done);
    expect(o.done.map((d) => d.result)).toEqual(done.map((p) => p.toUpperCase()));
    expect(o.failed.map((f) => [f.photo.path, f.error])).toEqual(failed.map((p) => [p, "broken"]));
    expect(o.notDone.map((p) => p.path)).toEqual(notDone);
    expect(o.cancelled).toBe(false);
  });

  it("a cancel during a photo lets that photo finish and starts no other; the step sees the cancel", async () => {
    let release!: () => void;
    const seen: string[] = [];
    let sawCancel = false;
    const run = startRun({
      photos,
      step: async (p, cancelled) => {
        seen.push(p.path);
        await new Promise<void>((r) => (release = r));
        sawCancel = cancelled();
        return 1;
      },
    });
    await Promise.resolve();
    run.cancel();
    release();
    const o = await run.finished;
    expect(seen).toEqual(["/a"]);
    expect(sawCancel).toBe(true);
    expect(o.cancelled).toBe(true);
    expect(o.done.map((d) => d.photo.path)).toEqual(["/a"]);
    expect(o.notDone.map((p) => p.path)).toEqual(["/b", "/c"]);
  });

  it("each step is told the photo the run takes next", async () => {
    const told: [string, string | undefined][] = [];
    await startRun({ photos, step: async (p, _c, next) => void told.push([p.path, next?.path]) }).finished;
    expect(told).toEqual([
      ["/a", "/b"],
      ["/b", "/c"],
      ["/c", undefined],
    ]);
  });

  it("a refusal before a photo ends the run there without a failure", async () => {
    const started: number[] = [];
    const o = await startRun({ photos, before: (_p, i) => i < 2, started: (_p, i) => started.push(i), step: async () => 0 }).finished;
    expect(started).toEqual([0, 1]);
    expect(o.failed).toEqual([]);
    expect(o.notDone.map((p) => p.path)).toEqual(["/c"]);
  });
});

describe("photo run over a changing list", () => {
  it("passes over a photo that left the list before its turn and keeps going", async () => {
    const listed = new Set(["/a", "/b", "/c"]);
    const seen: string[] = [];
    const o = await startRun({
      photos,
      listed: (p) => listed.has(p.path),
      step: async (p) => {
        seen.push(p.path);
        if (p.path === "/a") listed.delete("/b");
        return 0;
      },
    }).finished;
    expect(seen).toEqual(["/a", "/c"]);
    expect(o.skipped.map((p) => p.path)).toEqual(["/b"]);
    expect(o.done.map((d) => d.photo.entry)).toEqual([0, 2]);
  });
});
