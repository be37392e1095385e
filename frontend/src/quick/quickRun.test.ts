import { describe, expect, it } from "vitest";
import type { PhotoStatus } from "../settings";
import type { StatusDetail } from "../photos/photoStore";
import { startQuickRun, type QuickProgress } from "./quickRun";

const MARK = { pending: ".", processing: "*", done: "d", error: "e" } as const;
const photos = (n: number) => Array.from({ length: n }, (_, i) => ({ entry: i + 1, path: `/in/p${i}.jpg`, name: `p${i}.jpg` }));

function harness(n: number, opts: { fail?: number[]; cancelDuring?: number; black?: number[]; present?: number[] } = {}) {
  const status: PhotoStatus[] = Array.from({ length: n }, () => "done");
  const details: (StatusDetail | undefined)[] = Array.from({ length: n }, () => undefined);
  const snapshots: string[] = [];
  const progress: QuickProgress[] = [];
  const exported: string[] = [];
  const logs: string[] = [];
  let finished = 0;
  const snap = () => snapshots.push(status.map((s) => MARK[s]).join(""));
  const q = startQuickRun({
    photos: photos(n),
    exportPhoto: async (p) => {
      exported.push(p.path);
      const i = Number(p.path.match(/p(\d+)/)![1]);
      if (i === opts.cancelDuring) q.run.cancel();
      if (opts.fail?.includes(i)) throw "decode failed\nmore detail";
      if (opts.present?.includes(i)) return { paths: [p.path.replace("/in/", "/out/")], amazonWarnings: [], skipped: true };
      const white = opts.black?.includes(i) ? 84.53 : 99.7;
      return {
        paths: [p.path.replace("/in/", "/out/")],
        amazonWarnings: [{ presetId: "amazon-main", passed: white >= 95, message: "raw", whitePercent: white }],
      };
    },
    setStatus: (p, s, d) => {
      status[p.entry - 1] = s;
      details[p.entry - 1] = d;
    },
    onProgress: (p) => {
      progress.push(p);
      snap();
    },
    onFinished: () => finished++,
    log: (t) => logs.push(t),
  });
  return { run: q.finished.then((r) => (snap(), r)), snapshots, progress, exported, logs, details, finished: () => finished };
}

describe("Quick Mode run", () => {
  it("marks a failing photo and goes on with the next; earlier marks start over", async () => {
    const h = harness(3, { fail: [1] });
    const r = await h.run;
    expect(h.exported).toHaveLength(3);
    expect(r.paths).toEqual(["/out/p0.jpg", "/out/p2.jpg"]);
    expect(r.failed.map((p) => p.entry)).toEqual([2]);
    expect(r.cancelled).toBe(false);
    // statuses as each photo starts, then the final ones
    expect(h.snapshots).toEqual(["*..", "d*.", "de*", "ded"]);
    expect(h.progress.map((p) => p.current)).toEqual([1, 2, 3]);
    expect(h.logs).toEqual(["Failed to process p1.jpg:"]);
    // The reason is the error's first line, kept on the photo.
    expect(h.details[1]).toEqual({ reason: "decode failed" });
    expect([r.done, r.failed.length, r.notDone]).toEqual([2, 1, 0]);
  });

  it("keeps each photo's failed white checks, rounded for people, and counts the photos", async () => {
    const h = harness(3, { black: [0, 2] });
    const r = await h.run;
    expect(r.warned).toBe(2);
    expect(r.warnings).toEqual([
      { name: "p0.jpg", text: "Background may not pass: 84.5 % white, needs 95 %" },
      { name: "p2.jpg", text: "Background may not pass: 84.5 % white, needs 95 %" },
    ]);
    expect(h.details.map((d) => d?.warnings ?? [])).toEqual([["Background may not pass: 84.5 % white, needs 95 %"], [], ["Background may not pass: 84.5 % white, needs 95 %"]]);
  });

  it("a cancel during the second of five photos ends after the second, with none left processing", async () => {
    const h = harness(5, { cancelDuring: 1 });
    const r = await h.run;
    expect(h.exported).toEqual(["/in/p0.jpg", "/in/p1.jpg"]);
    expect(r.paths).toHaveLength(2);
    expect(r.cancelled).toBe(true);
    expect([r.done, r.failed.length, r.notDone]).toEqual([2, 0, 3]);
    expect(h.snapshots.at(-1)).toBe("dd...");
  });

  it("counts photos whose files were there as skipped, apart from the exported ones and their files", async () => {
    const h = harness(4, { present: [0, 2], fail: [3] });
    const r = await h.run;
    expect([r.done, r.skipped, r.failed.length, r.notDone]).toEqual([1, 2, 1, 0]);
    expect(r.paths).toEqual(["/out/p1.jpg"]);
    expect(h.snapshots.at(-1)).toBe("ddde");
    // Every photo finished once, failed or not, for the time estimate.
    expect(h.finished()).toBe(4);
  });

  it("a cancel during the last photo still settles every status", async () => {
    const h = harness(2, { cancelDuring: 1, fail: [1] });
    const r = await h.run;
    expect(r.cancelled).toBe(true);
    expect(h.snapshots.at(-1)).toBe("de");
  });
});
