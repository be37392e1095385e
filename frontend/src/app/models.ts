import type { GpuInfo, ModelDownloadStatus } from "../records";
import { isBgModel } from "../settings";

export function recommendedModelId(info: Pick<GpuInfo, "supportsFp16" | "recommendedModel">): string {
  const suffix = info.supportsFp16 ? "" : "-fp32";
  return (info.recommendedModel === "quality" ? "birefnet-full" : "birefnet-lite") + suffix;
}

// The first background-removal model that is on disk, in the back end's order.
export function firstDownloadedBgModel(statuses: ModelDownloadStatus[]): string | null {
  for (const s of statuses) if (Array.isArray(s) && s[1] === true && isBgModel(s[0])) return s[0];
  return null;
}

export function isDownloaded(statuses: ModelDownloadStatus[], id: string): boolean {
  return statuses.some((s) => Array.isArray(s) && s[0] === id && s[1] === true);
}

export function hardwareLine(info: Pick<GpuInfo, "supportsFp16" | "hasCuda" | "gpuName">, setupSkipped: boolean): string {
  if (info.supportsFp16) return "GPU detected — all models will run fast.";
  if (info.hasCuda && info.gpuName) return `Your GPU (${info.gpuName}) doesn't support FP16 — FP32 models recommended.`;
  if (setupSkipped) return "CPU mode — FP32 models recommended for best compatibility.";
  return "No GPU detected — FP32 models recommended for CPU.";
}
