import type { BgType, GradientConfig, ShadowSettings } from "../records";

export const FILL_MIN = 5;
export const FILL_MAX = 100;
export const SAVE_DELAY_MS = 1000;
export const UPSCALE_MODEL_ID = "realesrgan-x4";

export const DEFAULT_SHADOW: Readonly<ShadowSettings> = Object.freeze<ShadowSettings>({
  enabled: true,
  opacity: 0.5,
  shadowType: "dropShadow",
  lightAzimuth: 315,
  lightElevation: 40,
  shadowDistance: 18,
  blurRadius: 5,
});

export const DEFAULT_GRADIENT: Readonly<GradientConfig> = Object.freeze<GradientConfig>({
  style: "linear",
  color1: [240, 240, 240],
  color2: [200, 200, 200],
  angle: 0,
});

// The marketplace presets and their rules, in display order: the one table every reader uses. The back end keeps the
// same table; tables.test.ts compares the two through tests/fixtures/tables/tables.json.
export interface PresetRow {
  id: string;
  name: string;
  width: number;
  height: number;
  forceWhiteBg: boolean; // the export checks the white border
  jpegOnly: boolean; // choosing it switches the format to JPEG
  fixedFillPercent: number | null; // the product's share of the canvas it always takes
  notice: string | null; // shown under the preview while it is chosen
  pngNotice: string | null; // the same, only while the format is PNG
}

const row = (id: string, name: string, width: number, height: number, rules: Partial<PresetRow> = {}): PresetRow => ({
  id,
  name,
  width,
  height,
  forceWhiteBg: false,
  jpegOnly: false,
  fixedFillPercent: null,
  notice: null,
  pngNotice: null,
  ...rules,
});

export const PRESETS: readonly PresetRow[] = [
  row("amazon-main", "Amazon Main", 2000, 2000, { forceWhiteBg: true, jpegOnly: true, fixedFillPercent: 85 }),
  row("amazon-secondary", "Amazon Secondary", 2000, 2000),
  row("etsy", "Etsy", 2000, 2000, { jpegOnly: true, pngNotice: "PNG may exceed Etsy's 1 MB upload limit" }),
  row("ebay", "eBay", 1600, 1600, { notice: "White background recommended for eBay" }),
  row("shopify", "Shopify", 2048, 2048),
  row("poshmark", "Poshmark", 1500, 1500),
  row("mercari", "Mercari", 1600, 1600),
  row("depop", "Depop", 1080, 1080),
  row("instagram-post", "Instagram Post", 1080, 1350),
  row("instagram-reel", "Instagram Reel", 1080, 1920),
  row("fb-marketplace", "Facebook Marketplace", 1200, 1200),
];

export function presetRow(id: string): PresetRow | undefined {
  return PRESETS.find((p) => p.id === id);
}

/** The first chosen preset that fixes the fill, if any. */
export function fillFixingPreset(cropPresets: readonly string[]): PresetRow | undefined {
  for (const id of cropPresets) {
    const p = presetRow(id);
    if (p?.fixedFillPercent != null) return p;
  }
  return undefined;
}

// The background kinds and their rules, in the order the page offers them: the one table every reader uses, kept
// the same as the back end's (compared through tests/fixtures/tables/tables.json).
export interface BackgroundKindRow {
  id: BgType;
  label: string;
  takesShadow: boolean; // a shadow may be laid on it
  paintedBy: "backEnd" | "page"; // the back end sends it as a layer, or the page paints or places it
}

export const BACKGROUND_KINDS: readonly BackgroundKindRow[] = [
  { id: "none", label: "None (original)", takesShadow: false, paintedBy: "backEnd" },
  { id: "white", label: "White", takesShadow: true, paintedBy: "backEnd" },
  { id: "black", label: "Black", takesShadow: true, paintedBy: "backEnd" },
  { id: "custom", label: "Custom Color", takesShadow: true, paintedBy: "backEnd" },
  { id: "gradient", label: "Gradient", takesShadow: true, paintedBy: "backEnd" },
  { id: "image", label: "Image", takesShadow: true, paintedBy: "page" },
  { id: "preset", label: "Texture", takesShadow: true, paintedBy: "backEnd" },
  { id: "transparent", label: "Transparent", takesShadow: false, paintedBy: "page" },
];

export function takesShadow(kind: BgType): boolean {
  return BACKGROUND_KINDS.find((k) => k.id === kind)?.takesShadow ?? false;
}

export const IMAGE_SIZE_PRESET = { id: "image-size", name: "Image Size" } as const;
export const CUSTOM_PRESET = { id: "custom", name: "Custom" } as const;
export const NATIVE_FRAME = { id: "native", name: "Original Size" } as const;
export const CUSTOM_PRESET_DEFAULT = { width: 1000, height: 1000 } as const;

export interface TextureRow {
  id: string;
  label: string;
}

export const TEXTURES: readonly TextureRow[] = [
  { id: "marble-white", label: "White Marble" },
  { id: "marble-dark", label: "Dark Marble" },
  { id: "wood-light", label: "Light Wood" },
  { id: "wood-dark", label: "Dark Wood" },
  { id: "concrete", label: "Concrete" },
  { id: "fabric-linen", label: "Linen" },
];

export const IMAGE_EXTENSIONS: readonly string[] = ["jpg", "jpeg", "jfif", "png", "webp", "heic", "heif", "avif"];

// The one filter every photo open dialog uses.
export const IMAGE_FILTER = { name: "Images", extensions: [...IMAGE_EXTENSIONS] };

export function isImagePath(path: string): boolean {
  const lower = path.toLowerCase();
  return IMAGE_EXTENSIONS.some((ext) => lower.endsWith(`.${ext}`));
}

export const MODEL_LABELS: Readonly<Record<string, string>> = {
  "birefnet-full": "Quality (BiRefNet)",
  ben2: "Balanced (BEN2)",
  "birefnet-lite": "Fast (BiRefNet Lite)",
  "birefnet-full-fp32": "Quality FP32 (BiRefNet)",
  "birefnet-lite-fp32": "Fast FP32 (BiRefNet Lite)",
  "ben2-fp32": "Balanced FP32 (BEN2)",
};

export function modelLabel(id: string): string {
  return Object.prototype.hasOwnProperty.call(MODEL_LABELS, id) ? (MODEL_LABELS[id] as string) : id;
}

export function isBgModel(id: string): boolean {
  return id.startsWith("birefnet-") || id.startsWith("ben2");
}
