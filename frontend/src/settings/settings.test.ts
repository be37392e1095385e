import { describe, expect, it, vi } from "vitest";
import type { AppSettings } from "../records";
import {
  addPreset,
  buildEditConfig,
  chooseBackgroundImage,
  chooseBackgroundKind,
  chooseShadowType,
  createDebouncedSaver,
  createSettingsStore,
  defaultPerPhoto,
  defaultShared,
  downloadSizeText,
  fileNameOf,
  folderOf,
  fromHex,
  lastOutputDirOf,
  mergeConfig,
  photoFileOf,
  quickSettingsToSave,
  secondsLeftText,
  removePreset,
  selectSinglePreset,
  setRemoveBg,
  splitChanges,
  stemOf,
  studioSettingsToSave,
  toHex,
  type Clock,
  type EditConfig,
} from ".";

const PAGE_DEFAULTS: EditConfig = {
  removeBg: false,
  bgModelId: "birefnet-lite",
  background: { bgType: "none" },
  shadow: {
    enabled: true,
    opacity: 0.5,
    shadowType: "dropShadow",
    lightAzimuth: 315,
    lightElevation: 40,
    shadowDistance: 18,
    blurRadius: 5,
  },
  lightingEnabled: true,
  lightingIntensity: 50,
  autoExposure: true,
  smartUpscale: false,
  sourceRotation: 0,
  productFillPercent: 65,
  cropPresets: [],
  exportFormat: "jpeg",
  jpegQuality: 85,
  outputDir: "",
};

describe("buildEditConfig", () => {
  it("gives exactly the page defaults without saved settings, in JSON too", () => {
    for (const saved of [null, undefined, {}]) {
      const cfg = buildEditConfig("birefnet-lite", saved);
      expect(cfg).toEqual(PAGE_DEFAULTS);
      expect(Object.keys(JSON.parse(JSON.stringify(cfg))).sort()).toEqual(Object.keys(PAGE_DEFAULTS).sort());
    }
  });

  it("takes saved values as the back end hands them out, nulls meaning absent", () => {
    const saved: AppSettings = {
      removeBg: true,
      bgModelId: "ben2",
      mode: "quick",
      background: {
        bgType: "image",
        customColor: null as never,
        gradient: null as never,
        imagePath: "/photos/bg.jpg",
        presetId: null as never,
        imageTransform: { scale: 2, rotation: 0, offsetX: 1, offsetY: 1 },
      },
      shadow: { enabled: false, opacity: 0.25, shadowType: "realistic", lightAzimuth: 10, lightElevation: 20, shadowDistance: null as never, blurRadius: 3 },
      lightingEnabled: false,
      lightingIntensity: 70,
      autoExposure: false,
      exportFormat: "webp",
      jpegQuality: 90,
      cropPresets: ["etsy"],
      customPreset: { width: 800, height: 600 },
      productFillPercent: 40,
      lastOutputDir: "/out",
    };
    const cfg = buildEditConfig("birefnet-full", saved);
    expect(cfg).toEqual({
      removeBg: true,
      bgModelId: "birefnet-full",
      background: { bgType: "image", imagePath: "/photos/bg.jpg" },
      shadow: { enabled: false, opacity: 0.25, shadowType: "realistic", lightAzimuth: 10, lightElevation: 20, blurRadius: 3 },
      lightingEnabled: false,
      lightingIntensity: 70,
      autoExposure: false,
      smartUpscale: false,
      sourceRotation: 0,
      productFillPercent: 40,
      cropPresets: ["etsy"],
      customPreset: { width: 800, height: 600 },
      exportFormat: "webp",
      jpegQuality: 90,
      outputDir: "",
    });
  });

  it.each([
    ["saved amazon-main forces the fill", { cropPresets: ["amazon-main"], productFillPercent: 30 }, {}, 85],
    ["overrides adding amazon-main force it too", { productFillPercent: 30 }, { cropPresets: ["ebay", "amazon-main"] }, 85],
    ["override of the fill wins without amazon-main", {}, { productFillPercent: 77 }, 77],
    ["a fill below the range is brought into it", { productFillPercent: 1 }, {}, 5],
  ] as const)("%s", (_name, saved, overrides, fill) => {
    expect(buildEditConfig("m", saved as AppSettings, overrides as Partial<EditConfig>).productFillPercent).toBe(fill);
  });

  it("keeps saved numbers the back end's config reader would refuse out of the config", () => {
    const cfg = buildEditConfig("m", { jpegQuality: 300, lightingIntensity: 4294967295, exportFormat: "gif" as never });
    expect([cfg.jpegQuality, cfg.lightingIntensity, cfg.exportFormat]).toEqual([100, 100, "jpeg"]);
  });

  it("overrides win key by key; Quick Mode keeps the saved background with its transform", () => {
    const bg = { bgType: "image" as const, imagePath: "/b.png", imageTransform: { scale: 1, rotation: 5, offsetX: 0, offsetY: 0 } };
    const saved: AppSettings = { background: bg, removeBg: false };
    const quick = buildEditConfig("m", saved, { background: saved.background!, removeBg: true, smartUpscale: true });
    expect(quick.background).toEqual(bg);
    expect([quick.removeBg, quick.smartUpscale]).toEqual([true, true]);
    expect(defaultPerPhoto(saved).background).toEqual({ bgType: "image", imagePath: "/b.png" });
  });
});

describe("per-photo and shared settings", () => {
  it("split the configuration by key and merge back to the same config", () => {
    const saved: AppSettings = { cropPresets: ["ebay"], customPreset: { width: 5, height: 6 }, productFillPercent: 50 };
    const per = defaultPerPhoto(saved);
    const shared = defaultShared("ben2", saved);
    expect(Object.keys(per).sort()).toEqual(
      ["autoExposure", "background", "lightingEnabled", "lightingIntensity", "productFillPercent", "removeBg", "shadow", "smartUpscale", "sourceRotation"],
    );
    expect(shared).toEqual({ bgModelId: "ben2", cropPresets: ["ebay"], customPreset: { width: 5, height: 6 }, exportFormat: "jpeg", jpegQuality: 85, outputDir: "" });
    expect(mergeConfig(shared, per)).toEqual(buildEditConfig("ben2", saved));
  });

  it("a photo's default fill stays the saved one under a saved Amazon Main, so it is never saved back as 85", () => {
    const saved: AppSettings = { cropPresets: ["amazon-main"], productFillPercent: 30 };
    expect(defaultPerPhoto(saved).productFillPercent).toBe(30);
    expect(mergeConfig(defaultShared("m", saved), defaultPerPhoto(saved)).productFillPercent).toBe(85);
  });

  it("mergeConfig forces the Amazon fill without touching the photo's own value", () => {
    const per = { ...defaultPerPhoto(null), productFillPercent: 42 };
    const shared = defaultShared("m", null);
    expect(mergeConfig({ ...shared, cropPresets: ["amazon-main"] }, per).productFillPercent).toBe(85);
    expect(per.productFillPercent).toBe(42);
    expect(mergeConfig({ ...shared, cropPresets: [] }, per).productFillPercent).toBe(42);
  });

  it("splitChanges sorts keys into per-photo and shared", () => {
    const t = { scale: 1, rotation: 0, offsetX: 0, offsetY: 0 };
    expect(splitChanges({ removeBg: true, productTransform: t, exportFormat: "png", cropPresets: [], sourceRotation: 90 })).toEqual({
      perPhoto: { removeBg: true, productTransform: t, sourceRotation: 90 },
      shared: { exportFormat: "png", cropPresets: [] },
    });
  });
});

describe("edit rules", () => {
  const base = buildEditConfig("m", null);

  it.each([
    ["transparent", { enabled: false, shadowType: "off" }, "png"],
    ["none", { enabled: false, shadowType: "off" }, undefined],
    ["white", { enabled: true, shadowType: "dropShadow" }, undefined],
    ["gradient", { enabled: true, shadowType: "dropShadow" }, undefined],
  ] as const)("choosing background %s", (kind, shadow, format) => {
    const c = chooseBackgroundKind(base, kind);
    expect(c.background?.bgType).toBe(kind);
    expect({ enabled: c.shadow?.enabled, shadowType: c.shadow?.shadowType }).toEqual(shadow);
    expect(c.exportFormat).toBe(format);
  });

  it("white after transparent keeps PNG and the shadow type off, enabled", () => {
    let cfg: EditConfig = { ...base, ...chooseBackgroundKind(base, "transparent") };
    cfg = { ...cfg, ...chooseBackgroundKind(cfg, "white") };
    expect([cfg.exportFormat, cfg.shadow.shadowType, cfg.shadow.enabled]).toEqual(["png", "off", true]);
  });

  it("choosing a background photo drops its old transform", () => {
    const bg = { bgType: "image" as const, imagePath: "/a.jpg", imageTransform: { scale: 3, rotation: 0, offsetX: 0, offsetY: 0 } };
    expect(chooseBackgroundImage({ background: bg }, "/b.jpg")).toEqual({ background: { bgType: "image", imagePath: "/b.jpg" } });
  });

  it("shadow types set their own light and fill missing distances", () => {
    const custom = { ...base.shadow, lightAzimuth: 100, lightElevation: 10 };
    expect(chooseShadowType({ shadow: custom }, "floorShadow").shadow).toMatchObject({ shadowType: "floorShadow", enabled: true, lightAzimuth: 4, lightElevation: 51 });
    expect(chooseShadowType({ shadow: { enabled: false, opacity: 0.5, shadowType: "off" } }, "dropShadow").shadow).toEqual({
      enabled: true, opacity: 0.5, shadowType: "dropShadow", shadowDistance: 18, blurRadius: 5,
    });
    expect(chooseShadowType({ shadow: { ...base.shadow, shadowDistance: 30 } }, "dropShadow").shadow?.shadowDistance).toBe(30);
    expect(chooseShadowType({ shadow: base.shadow }, "off").shadow).toMatchObject({ shadowType: "off", enabled: false });
  });

  it("removing the background turns a 'none' background white and only that", () => {
    expect(setRemoveBg(base, true)).toEqual({ removeBg: true, background: { bgType: "white" } });
    expect(setRemoveBg({ background: { bgType: "black" } }, true)).toEqual({ removeBg: true });
    expect(setRemoveBg(base, false)).toEqual({ removeBg: false });
  });

  it("presets: appended once, custom sized, JPEG for Amazon Main and Etsy, upscale off with the last one", () => {
    const png = { ...base, exportFormat: "png" as const };
    expect(addPreset(png, "custom")).toEqual({ cropPresets: ["custom"], customPreset: { width: 1000, height: 1000 } });
    expect(addPreset({ ...png, customPreset: { width: 5, height: 5 } }, "custom")).toEqual({ cropPresets: ["custom"] });
    expect(addPreset(png, "amazon-main")).toEqual({ cropPresets: ["amazon-main"], exportFormat: "jpeg" });
    expect(addPreset(png, "etsy").exportFormat).toBe("jpeg");
    expect(addPreset(png, "ebay")).toEqual({ cropPresets: ["ebay"] });
    expect(addPreset({ ...png, cropPresets: ["ebay"] }, "ebay")).toEqual({});
    expect(removePreset({ cropPresets: ["ebay", "etsy"] }, "ebay")).toEqual({ cropPresets: ["etsy"] });
    expect(removePreset({ cropPresets: ["ebay"] }, "ebay")).toEqual({ cropPresets: [], smartUpscale: false });
    expect(selectSinglePreset({ ...png, cropPresets: ["ebay", "depop"] }, "etsy")).toEqual({ cropPresets: ["etsy"], exportFormat: "jpeg" });
    expect(selectSinglePreset(png, null)).toEqual({ cropPresets: [] });
  });
});

describe("text helpers", () => {
  it.each([
    [90.4, "~1m 30s remaining"],
    [120, "~2m remaining"],
    [4.9, "< 5s remaining"],
    [5, "~5s remaining"],
    [59.4, "~59s remaining"],
    [3599.6, "~60m remaining"],
  ])("secondsLeftText with %s s left", (left, text) => {
    expect(secondsLeftText(left)).toBe(text);
  });

  it.each([
    [[255, 8, 0], "#ff0800"],
    [[0, 0, 0], "#000000"],
    [[300, -4, 127.6], "#ff0080"],
  ] as const)("toHex %j", (rgb, hex) => {
    expect(toHex([...rgb])).toBe(hex);
  });

  it.each([
    ["#ff0800", [255, 8, 0]],
    ["#FFfFff", [255, 255, 255]],
    ["a0b0c0", [160, 176, 192]],
    ["#fff", null],
    ["#gg0000", null],
  ] as const)("fromHex %s", (hex, rgb) => {
    expect(fromHex(hex)).toEqual(rgb);
  });

  it.each([
    ["/home/u/p/a.jpg", "/home/u/p", "a.jpg", "a"],
    ["/home/u/b.tar.png", "/home/u", "b.tar.png", "b.tar"],
    ["/home/u/a\\b.jpg", "/home/u", "a\\b.jpg", "a\\b"],
    ["/home/u\\v/c.png", "/home/u\\v", "c.png", "c"],
    ["back\\slash.jpg", "", "back\\slash.jpg", "back\\slash"],
    ["plain", "", "plain", "plain"],
    ["/dir/.hidden", "/dir", ".hidden", ".hidden"],
  ])("path %s", (path, folder, name, stem) => {
    expect([folderOf(path), fileNameOf(path), stemOf(fileNameOf(path))]).toEqual([folder, name, stem]);
  });

  it("photo entries are pending, named after the path's last part", () => {
    expect(photoFileOf("/a/b/c.png")).toEqual({ path: "/a/b/c.png", name: "c.png", status: "pending" });
    expect(photoFileOf("/a/b/")).toEqual({ path: "/a/b/", name: "/a/b/", status: "pending" });
  });

  it.each([
    [900, "900 MB"],
    [1023, "1023 MB"],
    [1024, "1.0 GB"],
    [1366, "1.3 GB"],
  ])("download size %d", (mb, text) => {
    expect(downloadSizeText(mb)).toBe(text);
  });
});

function fakeClock() {
  let now = 0;
  let timers: { at: number; fn: () => void; id: number }[] = [];
  let next = 1;
  const clock: Clock = {
    now: () => now,
    setTimeout: (fn, ms) => {
      timers.push({ at: now + ms, fn, id: next });
      return next++;
    },
    clearTimeout: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
  };
  const advance = (ms: number) => {
    now += ms;
    const due = timers.filter((t) => t.at <= now);
    timers = timers.filter((t) => t.at > now);
    due.forEach((t) => t.fn());
  };
  return { clock, advance };
}

describe("debounced save", () => {
  it("saves 1000 ms after the last change, only the latest object", async () => {
    const { clock, advance } = fakeClock();
    const save = vi.fn(async () => {});
    const saver = createDebouncedSaver({ clock, save });
    saver.schedule({ jpegQuality: 80 });
    advance(999);
    saver.schedule({ jpegQuality: 81 });
    advance(999);
    expect(save).not.toHaveBeenCalled();
    advance(1);
    expect(save).toHaveBeenCalledTimes(1);
    expect(save).toHaveBeenCalledWith({ jpegQuality: 81 });
    expect(saver.pending()).toBe(false);
  });

  it("cancelling drops a pending save; a rejected save is logged once and not retried", async () => {
    const { clock, advance } = fakeClock();
    const save = vi.fn(() => Promise.reject("disk full"));
    const log = vi.fn();
    const saver = createDebouncedSaver({ clock, save, log });
    saver.schedule({ mode: "studio" });
    saver.cancel();
    advance(5000);
    expect(save).not.toHaveBeenCalled();
    saver.schedule({ mode: "studio" });
    advance(1000);
    await Promise.resolve();
    await Promise.resolve();
    advance(10_000);
    expect(save).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith("Failed to save settings:", "disk full");
  });

  it("works with the global timers under fake time", async () => {
    vi.useFakeTimers();
    try {
      const save = vi.fn(async () => {});
      const saver = createDebouncedSaver({ save });
      saver.schedule({ jpegQuality: 1 });
      vi.advanceTimersByTime(999);
      expect(save).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(save).toHaveBeenCalledOnce();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("what is saved", () => {
  const per = { ...defaultPerPhoto(null), lightingIntensity: 33.4, productFillPercent: 42 };
  const shared = { ...defaultShared("ben2", null), cropPresets: ["amazon-main"] };

  it("Studio Mode saves the shown photo's values, whole numbers, without absent keys", () => {
    expect(studioSettingsToSave(per, shared)).toEqual({
      removeBg: false,
      bgModelId: "ben2",
      mode: "studio",
      background: { bgType: "none" },
      shadow: per.shadow,
      lightingEnabled: true,
      lightingIntensity: 33,
      autoExposure: true,
      exportFormat: "jpeg",
      jpegQuality: 85,
      cropPresets: ["amazon-main"],
      productFillPercent: 42,
    });
  });

  it("Quick Mode saves its keys and no removeBg or custom preset", () => {
    const s = quickSettingsToSave(buildEditConfig("m", null, { customPreset: { width: 1, height: 1 } }));
    expect(Object.keys(s).sort()).toEqual(
      ["autoExposure", "background", "bgModelId", "cropPresets", "exportFormat", "jpegQuality", "lightingEnabled", "lightingIntensity", "mode", "productFillPercent", "shadow"],
    );
    expect(s.mode).toBe("quick");
  });

  it("the last output folder comes from a chosen file or folder", () => {
    expect(lastOutputDirOf({ file: "/home/u/out\\x/a.jpg" })).toEqual({ lastOutputDir: "/home/u/out\\x" });
    expect(lastOutputDirOf({ folder: "/home/u/out" })).toEqual({ lastOutputDir: "/home/u/out" });
  });

  it("the page's copy takes every successful save as the back end merges it", () => {
    const store = createSettingsStore({ mode: "studio", jpegQuality: 70 });
    store.merge({ mode: "quick", jpegQuality: null, dismissGpuToast: true });
    expect(store.get()).toEqual({ mode: "quick", jpegQuality: 70, dismissGpuToast: true });
  });
});

describe("saving through the back end", () => {
  it("a successful save updates the page's copy; a rejected one leaves it", async () => {
    const { FakeBackend, setTransport } = await import("../bridge");
    const { saveSettings } = await import(".");
    let fail = false;
    const fake = new FakeBackend({ save_settings: () => (fail ? Promise.reject("locked") : null) });
    setTransport(fake.transport());
    try {
      const store = createSettingsStore({ mode: "studio", jpegQuality: 80 });
      await saveSettings({ mode: "quick" }, store);
      expect(store.get()).toEqual({ mode: "quick", jpegQuality: 80 });
      fail = true;
      await expect(saveSettings({ mode: "studio" }, store)).rejects.toBe("locked");
      expect(store.get()?.mode).toBe("quick");
      expect(fake.callsOf("save_settings")).toEqual([{ settings: { mode: "quick" } }, { settings: { mode: "studio" } }]);
    } finally {
      setTransport(null);
    }
  });
});
