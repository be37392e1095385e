import { describe, expect, it, vi } from "vitest";
import type { Invoke } from "../bridge";
import { createPhotoStore } from "./photoStore";
import { createThumbnailCache } from "./thumbnails";

describe("photo store", () => {
  it("changes one entry at a time: a status for an entry removed or re-added lands nowhere", () => {
    const s = createPhotoStore();
    const seen: number[] = [];
    s.subscribe(() => seen.push(s.list().length));
    s.add(["/a.jpg", "/b.jpg", "/a.jpg"]);
    const [a1, b, a2] = s.list();
    s.remove(a1!.entry);
    s.setStatus(a1!.entry, "/a.jpg", "done"); // the removed entry
    s.setStatus(b!.entry, "/other.jpg", "done"); // the entry holds another path
    s.setStatus(a2!.entry, "/a.jpg", "done");
    expect(s.list().map((f) => [f.path, f.status])).toEqual([
      ["/b.jpg", "pending"],
      ["/a.jpg", "done"],
    ]);
    s.replace(["/b.jpg"]);
    expect(s.list()[0]!.entry).not.toBe(b!.entry);
    s.setStatus(b!.entry, "/b.jpg", "done");
    expect(s.list()[0]!.status).toBe("pending");
    s.clear();
    expect(seen).toEqual([3, 2, 2, 1, 0]);
  });
});

describe("thumbnail cache", () => {
  it("asks once per photo, asks again after a failure and lets the oldest go beyond its bound", async () => {
    let fail = true;
    const call = vi.fn(async (_cmd: string, a: { imagePath: string }) => {
      if (a.imagePath === "/x.jpg" && fail) throw "busy";
      return `b64${a.imagePath}`;
    });
    const thumb = createThumbnailCache(call as unknown as Invoke, 2);
    expect(await thumb("/a.jpg")).toBe("data:image/jpeg;base64,b64/a.jpg");
    await thumb("/a.jpg");
    expect(call).toHaveBeenCalledTimes(1);
    expect(await thumb("/x.jpg")).toBeNull();
    fail = false;
    expect(await thumb("/x.jpg")).toBe("data:image/jpeg;base64,b64/x.jpg");
    expect(call).toHaveBeenCalledTimes(3);
    await thumb("/b.jpg"); // holds /x and /b now: /a is let go
    await thumb("/a.jpg");
    expect(call).toHaveBeenCalledTimes(5);
  });

  it("keeps at most four requests in flight and starts the next as each ends, failed or not", async () => {
    const held = new Map<string, { ok: (v: string) => void; fail: (e: string) => void }>();
    const call = vi.fn(
      (_cmd: string, a: { imagePath: string }) => new Promise<string>((ok, fail) => held.set(a.imagePath, { ok, fail })),
    );
    const thumb = createThumbnailCache(call as unknown as Invoke);
    const paths = [...Array(7).keys()].map((i) => `/p${i}.jpg`);
    const shown = paths.map((p) => thumb(p));
    const settle = () => new Promise((r) => setTimeout(r, 0));
    await settle();
    expect(call.mock.calls.map((c) => c[1].imagePath)).toEqual(paths.slice(0, 4));
    held.get("/p1.jpg")!.fail("busy");
    held.get("/p0.jpg")!.ok("zero");
    await settle();
    expect(call.mock.calls.map((c) => c[1].imagePath)).toEqual(paths.slice(0, 6));
    for (const p of paths.slice(2)) held.get(p)?.ok(p);
    await settle();
    held.get("/p6.jpg")!.ok("six");
    expect(await Promise.all(shown)).toEqual(["data:image/jpeg;base64,zero", null, ...paths.slice(2, 6).map((p) => `data:image/jpeg;base64,${p}`), "data:image/jpeg;base64,six"]);
    expect(call).toHaveBeenCalledTimes(7);
  });
});
