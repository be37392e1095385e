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
});
