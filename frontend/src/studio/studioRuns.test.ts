import { describe, expect, it } from "vitest";
import type { Invoke } from "../bridge";
import type { EditConfig } from "../settings";
import { exportStep, processStep } from "./studioRuns";

// Records each call's arguments; answers with an empty result of the command's shape.
function recorder() {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const call = ((cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    return Promise.resolve(cmd === "export_single" ? { paths: [], amazonWarnings: [] } : { previewBase64: "", originalBase64: "", previewWidth: 1, previewHeight: 1 });
  }) as unknown as Invoke;
  return { calls, call };
}

const turned: Record<string, number> = { "/a.jpg": 0, "/b.jpg": 90 };
const configOf = (path: string): EditConfig => ({ sourceRotation: turned[path] ?? 0 }) as EditConfig;

describe("studio run steps", () => {
  it.each([
    ["Process All", "process_single_preview"],
    ["Export All", "export_single"],
  ])("%s names the next photo, turned as its own step will turn it, and the last photo names none", async (_name, cmd) => {
    const { calls, call } = recorder();
    const step = cmd === "export_single" ? exportStep(call, configOf, "/out", () => {}) : processStep(call, configOf);
    await step({ entry: 0, path: "/a.jpg" }, () => false, { entry: 1, path: "/b.jpg" });
    await step({ entry: 1, path: "/b.jpg" }, () => false, undefined);
    expect(calls.map((c) => c.cmd)).toEqual([cmd, cmd]);
    expect(calls[0]!.args).toMatchObject({ imagePath: "/a.jpg", nextImagePath: "/b.jpg", nextSourceRotation: 90 });
    expect(calls[0]!.args.config).toMatchObject({ sourceRotation: 0 });
    expect(calls[1]!.args).toMatchObject({ imagePath: "/b.jpg" });
    expect(calls[1]!.args).not.toHaveProperty("nextImagePath");
  });
});
