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

// The chooser's one line about the hardware, from the one probe: a GPU that is present but not used for the
// models (set-up skipped, libraries missing) is named as such, never as "No GPU".
export function hardwareLine(info: Pick<GpuInfo, "supportsFp16" | "hasCuda" | "gpuName">): string {
  if (info.supportsFp16) return "GPU detected — all models will run fast.";
  if (info.gpuName && info.hasCuda) return `Your GPU (${info.gpuName}) doesn't support FP16 — FP32 models recommended.`;
  if (info.gpuName) return `NVIDIA GPU detected (${info.gpuName}), not set up for acceleration — running on the CPU, FP32 models recommended.`;
  return "No GPU detected — FP32 models recommended for CPU.";
}
