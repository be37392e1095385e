// The page writes the JSON it sends to the back end into tests/fixtures/page/, which a C++ test reads with the
// back end's own readers. A change here fails until the files are written again with BRISQUEL_UPDATE_FIXTURES=1.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import type { AppSettings, BgType } from "../records";
import {
  addPreset,
  buildEditConfig,
  chooseBackgroundImage,
  chooseBackgroundKind,
  chooseShadowType,
  defaultPerPhoto,
  defaultShared,
  lastOutputDirOf,
  mergeConfig,
  quickSettingsToSave,
  studioSettingsToSave,
  BACKGROUND_KINDS,
  DEFAULT_GRADIENT,
  type EditConfig,
} from ".";

const DIR = resolve(__dirname, "../../../tests/fixtures/page");
const MODEL = "birefnet-lite";

function apply(cfg: EditConfig, ...changes: ((c: EditConfig) => Partial<EditConfig>)[]): EditConfig {
  return changes.reduce((c, f) => ({ ...c, ...f(c) }), cfg);
}

function backgroundCase(kind: BgType): EditConfig {
  const cfg = apply(buildEditConfig(MODEL, null), (c) => chooseBackgroundKind(c, kind));
  switch (kind) {
    case "custom":
      return { ...cfg, background: { ...cfg.background, customColor: [18, 52, 86] } };
    case "gradient":
      return { ...cfg, background: { ...cfg.background, gradient: { ...DEFAULT_GRADIENT, style: "radial", angle: 45 } } };
    case "image": {
      const withPhoto = apply(cfg, (c) => chooseBackgroundImage(c, "/home/user/Pictures/backdrop é.jpg"));
      return { ...withPhoto, background: { ...withPhoto.background, imageTransform: { scale: 0.5, rotation: -12.5, offsetX: 40, offsetY: -8 } } };
    }
    case "preset":
      return { ...cfg, background: { ...cfg.background, presetId: "wood-light" } };
    default:
      return cfg;
  }
}

const KINDS: BgType[] = BACKGROUND_KINDS.map((k) => k.id);

// The back end's compact load_settings text for a settings file the page saved.
const LOADED_SETTINGS =
  '{"removeBg":true,"bgModelId":"ben2","mode":"quick","background":{"bgType":"image","customColor":null,"gradient":null,"imagePath":"/p/bg.png","presetId":null,"imageTransform":{"scale":2.0,"rotation":0.0,"offsetX":1.5,"offsetY":-3.0}},"shadow":{"enabled":true,"opacity":0.25,"shadowType":"floorShadow","lightAzimuth":4.0,"lightElevation":51.0,"shadowDistance":18.0,"blurRadius":5.0},"lightingEnabled":false,"lightingIntensity":70,"autoExposure":true,"exportFormat":"png","jpegQuality":90,"cropPresets":["amazon-main","custom"],"customPreset":{"width":1200,"height":900},"productFillPercent":40,"lastOutputDir":"/out","windowWidth":1200.0,"windowHeight":800.0,"windowX":null,"windowY":null,"installId":null,"telemetryNoticeShown":true,"telemetryOptOut":null,"cudnnVersion":null,"cudnnDir":null,"gpuSetupSkipped":null,"gpuSetupSkipFlow":null,"ortCudaVersion":null,"cudaRuntimeVersion":null,"dismissGpuToast":null,"dismissBrushHint":true}';

function fixtures(): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  out["defaults.config.json"] = buildEditConfig(MODEL, null);
  out["quick-defaults.config.json"] = buildEditConfig(MODEL, null, { removeBg: true, smartUpscale: true, background: { bgType: "white" } });
  for (const kind of KINDS) out[`background-${kind}.config.json`] = backgroundCase(kind);
  out["presets-and-placement.config.json"] = {
    ...apply(buildEditConfig(MODEL, null), (c) => addPreset(c, "custom"), (c) => addPreset(c, "amazon-main"), (c) => chooseShadowType(c, "floorShadow")),
    productTransform: { scale: 1.25, rotation: 90, offsetX: -0.125, offsetY: 0.25 },
    sourceRotation: 270,
    smartUpscale: true,
  };
  const loaded = JSON.parse(LOADED_SETTINGS) as AppSettings;
  out["from-loaded-settings.config.json"] = mergeConfig(defaultShared("ben2", loaded), defaultPerPhoto(loaded));
  out["loaded.settings.json"] = loaded;
  out["studio-save.settings.json"] = studioSettingsToSave(defaultPerPhoto(loaded), defaultShared("ben2", loaded));
  out["quick-save.settings.json"] = quickSettingsToSave(buildEditConfig("ben2", loaded, { background: loaded.background ?? { bgType: "white" } }));
  out["one-off-saves.settings.json"] = {
    dismissBrushHint: true,
    dismissGpuToast: true,
    telemetryNoticeShown: true,
    telemetryOptOut: true,
    ...lastOutputDirOf({ file: "/home/me/out/a.jpg" }),
  };
  return out;
}

describe("shared fixtures", () => {
  const want = fixtures();

  it("match the files the back end's test reads", () => {
    const update = process.env.BRISQUEL_UPDATE_FIXTURES === "1";
    if (update) mkdirSync(DIR, { recursive: true });
    const stale: string[] = [];
    for (const [name, value] of Object.entries(want)) {
      const text = `${JSON.stringify(value, null, 2)}\n`;
      const file = join(DIR, name);
      if (update) writeFileSync(file, text);
      else if (!existsSync(file) || readFileSync(file, "utf8") !== text) stale.push(name);
    }
    const extra = existsSync(DIR) ? readdirSync(DIR).filter((f) => f.endsWith(".json") && !(f in want)) : [];
    expect({ stale, extra }).toEqual({ stale: [], extra: [] });
  });

  it("cover every background kind, and configs carry every key the back end requires", () => {
    const required = ["bgModelId", "background", "shadow", "lightingEnabled", "lightingIntensity", "smartUpscale", "productFillPercent", "cropPresets", "exportFormat", "jpegQuality", "outputDir"];
    const configs = Object.entries(want).filter(([n]) => n.endsWith(".config.json"));
    expect(new Set(configs.map(([, c]) => (c as EditConfig).background.bgType))).toEqual(new Set(KINDS));
    for (const [name, c] of configs) {
      for (const key of required) expect(c, `${name} ${key}`).toHaveProperty(key);
      expect(JSON.stringify(c), name).not.toContain("null");
    }
  });

  it("the loaded settings give a config with the forced Amazon fill and no background transform", () => {
    const cfg = want["from-loaded-settings.config.json"] as EditConfig;
    expect(cfg.productFillPercent).toBe(85);
    expect(cfg.background).toEqual({ bgType: "image", imagePath: "/p/bg.png" });
    expect((want["studio-save.settings.json"] as AppSettings).productFillPercent).toBe(40);
  });
});
