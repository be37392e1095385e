import type { GradientConfig, ShadowSettings } from "../records";

export const AMAZON_MAIN = "amazon-main";
export const AMAZON_FILL_PERCENT = 85;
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

export interface PresetRow {
  id: string;
  name: string;
  width: number;
  height: number;
  forceWhiteBg: boolean;
}

export const PRESETS: readonly PresetRow[] = [
  { id: "amazon-main", name: "Amazon Main", width: 2000, height: 2000, forceWhiteBg: true },
  { id: "amazon-secondary", name: "Amazon Secondary", width: 2000, height: 2000, forceWhiteBg: false },
  { id: "etsy", name: "Etsy", width: 2000, height: 2000, forceWhiteBg: false },
  { id: "ebay", name: "eBay", width: 1600, height: 1600, forceWhiteBg: false },
  { id: "shopify", name: "Shopify", width: 2048, height: 2048, forceWhiteBg: false },
  { id: "poshmark", name: "Poshmark", width: 1500, height: 1500, forceWhiteBg: false },
  { id: "mercari", name: "Mercari", width: 1600, height: 1600, forceWhiteBg: false },
  { id: "depop", name: "Depop", width: 1080, height: 1080, forceWhiteBg: false },
  { id: "instagram-post", name: "Instagram Post", width: 1080, height: 1350, forceWhiteBg: false },
  { id: "instagram-reel", name: "Instagram Reel", width: 1080, height: 1920, forceWhiteBg: false },
  { id: "fb-marketplace", name: "Facebook Marketplace", width: 1200, height: 1200, forceWhiteBg: false },
];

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
