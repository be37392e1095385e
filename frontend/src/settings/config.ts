import type {
  AppSettings,
  BackgroundSetting,
  CustomPreset,
  ExportFormat,
  ImageTransform,
  ShadowSettings,
} from "../records";
import { DEFAULT_SHADOW, FILL_MAX, FILL_MIN, fillFixingPreset } from "./tables";
import { fileNameOf } from "./text";

// The page's form of the back end's processing options, sent whole with every preview, mask and export.
export interface EditConfig {
  removeBg: boolean;
  bgModelId: string;
  background: BackgroundSetting;
  shadow: ShadowSettings;
  lightingEnabled: boolean;
  lightingIntensity: number;
  autoExposure: boolean;
  smartUpscale: boolean;
  sourceRotation: number;
  productFillPercent: number;
  productTransform?: ImageTransform;
  cropPresets: string[];
  customPreset?: CustomPreset;
  exportFormat: ExportFormat;
  jpegQuality: number;
  outputDir: string;
}

export const PER_PHOTO_KEYS = [
  "removeBg",
  "background",
  "shadow",
  "lightingEnabled",
  "lightingIntensity",
  "autoExposure",
  "productTransform",
  "smartUpscale",
  "sourceRotation",
  "productFillPercent",
] as const;

export type PerPhotoKey = (typeof PER_PHOTO_KEYS)[number];
export type SharedKey = Exclude<keyof EditConfig, PerPhotoKey>;
export type PerPhotoSettings = Pick<EditConfig, Exclude<PerPhotoKey, "productTransform">> & {
  productTransform?: ImageTransform;
};
export type SharedSettings = Pick<EditConfig, Exclude<SharedKey, "customPreset">> & { customPreset?: CustomPreset };

export type PhotoStatus = "pending" | "processing" | "done" | "error";

export interface PhotoFile {
  path: string;
  name: string;
  status: PhotoStatus;
  /** why the photo failed, shown on its tile */
  reason?: string;
  /** the white-background check's warnings of its last export */
  warnings?: string[];
}

export function photoFileOf(path: string): PhotoFile {
  return { path, name: fileNameOf(path) || path, status: "pending" };
}

const PER_PHOTO_SET: ReadonlySet<string> = new Set(PER_PHOTO_KEYS);

function dropNulls<T extends object>(o: T): T {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(o)) if (v !== null && v !== undefined) out[k] = v;
  return out as T;
}

// Saved numbers outside a control's range would fail the back end's reader or mean nothing.
function wholeIn(v: number | null | undefined, lo: number, hi: number, fallback: number): number {
  if (typeof v !== "number" || !Number.isFinite(v)) return fallback;
  return Math.min(hi, Math.max(lo, Math.round(v)));
}

const EXPORT_FORMATS: readonly string[] = ["jpeg", "png", "webp"];

function savedBackground(bg: BackgroundSetting | null | undefined): BackgroundSetting {
  if (!bg || typeof bg.bgType !== "string") return { bgType: "none" };
  const { imageTransform: _dropped, ...rest } = dropNulls(bg);
  return structuredClone(rest);
}

function savedShadow(sh: ShadowSettings | null | undefined): ShadowSettings {
  if (!sh || typeof sh.shadowType !== "string") return { ...DEFAULT_SHADOW };
  return dropNulls({ ...sh });
}

export function applyAmazonFill<T extends { cropPresets: string[]; productFillPercent: number }>(cfg: T): T {
  const fixed = fillFixingPreset(cfg.cropPresets)?.fixedFillPercent;
  return fixed != null ? { ...cfg, productFillPercent: fixed } : cfg;
}

export function buildEditConfig(
  bgModelId: string,
  saved: AppSettings | null | undefined,
  overrides: Partial<EditConfig> = {},
): EditConfig {
  return applyAmazonFill(configFrom(bgModelId, saved, overrides));
}

function configFrom(bgModelId: string, saved: AppSettings | null | undefined, overrides: Partial<EditConfig>): EditConfig {
  const s = saved ?? {};
  const cfg: EditConfig = {
    removeBg: s.removeBg ?? false,
    bgModelId,
    background: savedBackground(s.background),
    shadow: savedShadow(s.shadow),
    lightingEnabled: s.lightingEnabled ?? true,
    lightingIntensity: wholeIn(s.lightingIntensity, 0, 100, 50),
    autoExposure: s.autoExposure ?? true,
    smartUpscale: false,
    sourceRotation: 0,
    productFillPercent: wholeIn(s.productFillPercent, FILL_MIN, FILL_MAX, 65),
    cropPresets: Array.isArray(s.cropPresets) ? s.cropPresets.filter((p) => typeof p === "string") : [],
    exportFormat: s.exportFormat && EXPORT_FORMATS.includes(s.exportFormat) ? s.exportFormat : "jpeg",
    jpegQuality: wholeIn(s.jpegQuality, 1, 100, 85),
    outputDir: "",
  };
  if (s.customPreset && typeof s.customPreset.width === "number" && typeof s.customPreset.height === "number") {
    cfg.customPreset = { width: s.customPreset.width, height: s.customPreset.height };
  }
  for (const [k, v] of Object.entries(overrides)) {
    if (v !== undefined) (cfg as unknown as Record<string, unknown>)[k] = v;
  }
  return cfg;
}

function pick<K extends keyof EditConfig>(cfg: EditConfig, keys: readonly K[]): Pick<EditConfig, K> {
  const out: Partial<EditConfig> = {};
  for (const k of keys) if (cfg[k] !== undefined) (out as Record<string, unknown>)[k] = cfg[k];
  return out as Pick<EditConfig, K>;
}

const SHARED_KEYS = ["bgModelId", "cropPresets", "customPreset", "exportFormat", "jpegQuality", "outputDir"] as const;

// The photo keeps the saved fill; the Amazon Main fill is laid on by mergeConfig only, so it is never
// saved back over the user's value.
export function defaultPerPhoto(saved: AppSettings | null | undefined): PerPhotoSettings {
  return pick(configFrom("", saved, {}), PER_PHOTO_KEYS);
}

export function defaultShared(bgModelId: string, saved: AppSettings | null | undefined): SharedSettings {
  return pick(buildEditConfig(bgModelId, saved), SHARED_KEYS) as SharedSettings;
}

// The photo's stored fill is kept: only the merged result carries the forced value.
export function mergeConfig(shared: SharedSettings, perPhoto: PerPhotoSettings): EditConfig {
  return applyAmazonFill({ ...shared, ...perPhoto } as EditConfig);
}

export function splitChanges(changes: Partial<EditConfig>): {
  perPhoto: Partial<PerPhotoSettings>;
  shared: Partial<SharedSettings>;
} {
  const perPhoto: Record<string, unknown> = {};
  const shared: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(changes)) (PER_PHOTO_SET.has(k) ? perPhoto : shared)[k] = v;
  return { perPhoto: perPhoto as Partial<PerPhotoSettings>, shared: shared as Partial<SharedSettings> };
}
