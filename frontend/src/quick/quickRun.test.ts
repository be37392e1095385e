import { describe, expect, it } from "vitest";
import type { PhotoFile } from "../settings";
import { runQuick, type QuickProgress } from "./quickRun";

const MARK = { pending: ".", processing: "*", done: "d", error: "e" } as const;
const files = (n: number): PhotoFile[] => Array.from({ length: n }, (_, i) => ({ path: `/in/p${i}.jpg`, name: `p${i}.jpg`, status: "pending" }));

function harness(n: number, opts: { fail?: number[]; cancelDuring?: number } = {}) {
  const snapshots: string[] = [];
  const progress: QuickProgress[] = [];
  const exported: string[] = [];
  const logs: string[] = [];
  let cancel = false;
  const run = runQuick({
    files: files(n),
    exportPhoto: async (p) => {
      exported.push(p);
      const i = Number(p.match(/p(\d+)/)![1]);
      if (i === opts.cancelDuring) cancel = true;
      if (opts.fail?.includes(i)) throw "decode failed";
      return [p.replace("/in/", "/out/")];
    },
    cancelled: () => cancel,
    onStatuses: (fs) => snapshots.push(fs.map((f) => MARK[f.status]).join("")),
    onProgress: (p) => progress.push(p),
    log: (t) => logs.push(t),
  });
  return { run, snapshots, progress, exported, logs };
}

describe("Quick Mode loop", () => {
  it("marks a failing photo and goes on with the next", async () => {
    const h = harness(3, { fail: [1] });
    const r = await h.run;
    expect(h.exported).toHaveLength(3);
    expect(r.paths).toEqual(["/out/p0.jpg", "/out/p2.jpg"]);
    expect([...r.failed]).toEqual([1]);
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
