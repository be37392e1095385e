// The rules that tie settings together. Each takes the current configuration and returns the changed keys.
import type { EditConfig } from "./config";
import type { BgType, ShadowType } from "../records";
import { CUSTOM_PRESET, CUSTOM_PRESET_DEFAULT, presetRow, takesShadow } from "./tables";

type Cfg = Pick<EditConfig, "background" | "shadow" | "exportFormat">;

export function chooseBackgroundKind(cfg: Cfg, kind: BgType): Partial<EditConfig> {
  const plain = !takesShadow(kind);
  const changes: Partial<EditConfig> = {
    background: { ...cfg.background, bgType: kind },
    shadow: { ...cfg.shadow, enabled: !plain, shadowType: plain ? "off" : cfg.shadow.shadowType },
  };
  if (kind === "transparent") changes.exportFormat = "png";
  return changes;
}

export function chooseBackgroundImage(cfg: Pick<EditConfig, "background">, path: string): Partial<EditConfig> {
  const { imageTransform: _dropped, ...rest } = cfg.background;
  return { background: { ...rest, imagePath: path } };
}

export function chooseShadowType(cfg: Pick<EditConfig, "shadow">, type: ShadowType): Partial<EditConfig> {
  const shadow = { ...cfg.shadow, shadowType: type, enabled: type !== "off" };
  if (type === "floorShadow") {
    shadow.lightElevation = 51;
    shadow.lightAzimuth = 4;
  }
  if (type === "dropShadow" && shadow.shadowDistance === undefined) shadow.shadowDistance = 18;
  if ((type === "dropShadow" || type === "floorShadow") && shadow.blurRadius === undefined) shadow.blurRadius = 5;
  return { shadow };
}

export function setRemoveBg(cfg: Pick<EditConfig, "background">, on: boolean): Partial<EditConfig> {
  const changes: Partial<EditConfig> = { removeBg: on };
  if (on && cfg.background.bgType === "none") changes.background = { ...cfg.background, bgType: "white" };
  return changes;
}

type PresetCfg = Pick<EditConfig, "cropPresets" | "customPreset" | "exportFormat">;

function addedPresetRules(cfg: PresetCfg, id: string, changes: Partial<EditConfig>): Partial<EditConfig> {
  if (id === CUSTOM_PRESET.id && !cfg.customPreset) changes.customPreset = { ...CUSTOM_PRESET_DEFAULT };
  if (presetRow(id)?.jpegOnly && cfg.exportFormat !== "jpeg") changes.exportFormat = "jpeg";
  return changes;
}

export function addPreset(cfg: PresetCfg, id: string): Partial<EditConfig> {
  if (cfg.cropPresets.includes(id)) return {};
  return addedPresetRules(cfg, id, { cropPresets: [...cfg.cropPresets, id] });
}

export function removePreset(cfg: Pick<EditConfig, "cropPresets">, id: string): Partial<EditConfig> {
  if (!cfg.cropPresets.includes(id)) return {};
  const cropPresets = cfg.cropPresets.filter((p) => p !== id);
  return cropPresets.length === 0 ? { cropPresets, smartUpscale: false } : { cropPresets };
}

// Quick Mode's single selector: replaces the list with the chosen id, or empties it.
export function selectSinglePreset(cfg: PresetCfg, id: string | null): Partial<EditConfig> {
  if (!id) return { cropPresets: [] };
  return addedPresetRules(cfg, id, { cropPresets: [id] });
}
