import { describe, expect, it } from "vitest";
import type { PhotoStatus } from "../settings";
import { startQuickRun, type QuickProgress } from "./quickRun";

const MARK = { pending: ".", processing: "*", done: "d", error: "e" } as const;
const photos = (n: number) => Array.from({ length: n }, (_, i) => ({ entry: i + 1, path: `/in/p${i}.jpg`, name: `p${i}.jpg` }));

function harness(n: number, opts: { fail?: number[]; cancelDuring?: number } = {}) {
  const status: PhotoStatus[] = Array.from({ length: n }, () => "done");
  const snapshots: string[] = [];
  const progress: QuickProgress[] = [];
  const exported: string[] = [];
  const logs: string[] = [];
  const snap = () => snapshots.push(status.map((s) => MARK[s]).join(""));
  const q = startQuickRun({
    photos: photos(n),
    exportPhoto: async (p) => {
      exported.push(p.path);
      const i = Number(p.path.match(/p(\d+)/)![1]);
      if (i === opts.cancelDuring) q.run.cancel();
      if (opts.fail?.includes(i)) throw "decode failed";
      return [p.path.replace("/in/", "/out/")];
    },
    setStatus: (p, s) => {
      status[p.entry - 1] = s;
    },
    onProgress: (p) => {
      progress.push(p);
      snap();
    },
    log: (t) => logs.push(t),
  });
  return { run: q.finished.then((r) => (snap(), r)), snapshots, progress, exported, logs };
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
  });

  it("a cancel during the second of five photos ends after the second, with none left processing", async () => {
    const h = harness(5, { cancelDuring: 1 });
    const r = await h.run;
    expect(h.exported).toEqual(["/in/p0.jpg", "/in/p1.jpg"]);
    expect(r.paths).toHaveLength(2);
    expect(r.cancelled).toBe(true);
    expect(h.snapshots.at(-1)).toBe("dd...");
  });

  it("a cancel during the last photo still settles every status", async () => {
    const h = harness(2, { cancelDuring: 1, fail: [1] });
    const r = await h.run;
    expect(r.cancelled).toBe(true);
    expect(h.snapshots.at(-1)).toBe("de");
  });
});
