import { describe, expect, it } from "vitest";
import { configFingerprint } from "./fingerprint";

const base = {
  removeBg: true,
  bgModelId: "ben2",
  background: { bgType: "image", imagePath: "/p/bg.jpg" },
  shadow: { enabled: true, opacity: 0.5, shadowType: "dropShadow" },
  lightingIntensity: 50,
  productFillPercent: 65,
  cropPresets: ["etsy"],
  exportFormat: "jpeg",
};

describe("configFingerprint", () => {
  it.each([
    ["fill", { productFillPercent: 90 }],
    ["presets", { cropPresets: ["amazon-main", "ebay"] }],
    ["product placement", { productTransform: { scale: 1.5, rotation: 0, offsetX: 0.1, offsetY: 0 } }],
    ["product rotation without a shadow", { shadow: { ...base.shadow, shadowType: "off" }, productTransform: { rotation: 10 } }, { shadow: { ...base.shadow, shadowType: "off" } }],
    ["source rotation", { sourceRotation: 90 }],
    ["smart upscale", { smartUpscale: true }],
    ["background placement", { background: { ...base.background, imageTransform: { scale: 2, rotation: 0, offsetX: 5, offsetY: 0 } } }],
  ])("ignores %s", (_n, change, from: object = {}) => {
    expect(configFingerprint({ ...base, ...change })).toBe(configFingerprint({ ...base, ...from }));
  });

  it.each([
    ["background kind", { background: { bgType: "white" } }],
    ["background photo", { background: { bgType: "image", imagePath: "/p/other.jpg" } }],
    ["shadow", { shadow: { ...base.shadow, opacity: 0.6 } }],
    ["lighting", { lightingIntensity: 51 }],
    ["model", { bgModelId: "birefnet-lite" }],
    ["format", { exportFormat: "png" }],
    ["product rotation under a shadow", { productTransform: { scale: 1, rotation: 30, offsetX: 0, offsetY: 0 } }],
  ])("changes with %s", (_n, change) => {
    expect(configFingerprint({ ...base, ...change })).not.toBe(configFingerprint(base));
  });

  it("changes with the presets where the back end draws the background in the frame's shape", () => {
    for (const background of [{ bgType: "gradient" }, { bgType: "preset", presetId: "wood-light" }]) {
      const c = { ...base, background };
      expect(configFingerprint({ ...c, cropPresets: ["amazon-main"] })).not.toBe(configFingerprint(c));
      expect(configFingerprint({ ...c, customPreset: { width: 800, height: 600 } })).not.toBe(configFingerprint(c));
    }
    const white = { ...base, background: { bgType: "white" } };
    expect(configFingerprint({ ...white, cropPresets: ["amazon-main"] })).toBe(configFingerprint(white));
  });

  it("does not depend on key order or absent keys", () => {
    const reordered = {
      exportFormat: "jpeg",
      shadow: { shadowType: "dropShadow", opacity: 0.5, enabled: true },
      background: { imagePath: "/p/bg.jpg", bgType: "image" },
      lightingIntensity: 50,
      bgModelId: "ben2",
      removeBg: true,
      customPreset: undefined,
    };
    expect(configFingerprint(reordered)).toBe(configFingerprint(base));
  });

  it("does not change the configuration it reads", () => {
    const c = { ...base, background: { ...base.background, imageTransform: { scale: 2 } } };
    configFingerprint(c);
    expect(c.background.imageTransform).toEqual({ scale: 2 });
  });
});
