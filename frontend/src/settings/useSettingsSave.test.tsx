// @vitest-environment jsdom
import { cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBackend, setTransport } from "../bridge";
import type { AppSettings } from "../records";
import { useDebouncedSettingsSave } from "./useSettingsSave";

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

describe("debounced settings save", () => {
  it("writes nothing for what a mode shows when it opens, and the last change 1000 ms after it", async () => {
    vi.useFakeTimers();
    const fake = new FakeBackend({ save_settings: () => null });
    setTransport(fake.transport());
    const { rerender, unmount } = renderHook(({ s }: { s: AppSettings }) => useDebouncedSettingsSave(s), {
      initialProps: { s: { background: { bgType: "none" } } },
    });
    await vi.advanceTimersByTimeAsync(2000);
    expect(fake.callsOf("save_settings")).toEqual([]);
    rerender({ s: { background: { bgType: "white" } } });
    rerender({ s: { background: { bgType: "black" } } });
    await vi.advanceTimersByTimeAsync(999);
    expect(fake.callsOf("save_settings")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf("save_settings")).toEqual([{ settings: { background: { bgType: "black" } } }]);
    rerender({ s: { background: { bgType: "white" } } });
    unmount();
    await vi.advanceTimersByTimeAsync(2000);
    expect(fake.callsOf("save_settings")).toHaveLength(1);
  });
});
