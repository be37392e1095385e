import type { GpuSetupState } from "../records";

export type Screen = "loading" | "gpu-setup" | "checking-gpu" | "model-chooser" | "main";

export function needsGpuSetupScreen(state: GpuSetupState | null | undefined): boolean {
  return state?.type === "DriverTooOld" || state?.type === "NeedsGpuLibs";
}

export function selectScreen(s: {
  settingsLoaded: boolean;
  gpuChecked: boolean;
  gpuSetupState: GpuSetupState | null;
  activeModelId: string | null;
}): Screen {
  if (!s.settingsLoaded) return "loading";
  if (!s.gpuChecked) return needsGpuSetupScreen(s.gpuSetupState) ? "gpu-setup" : "checking-gpu";
  if (!s.activeModelId) return "model-chooser";
  return "main";
}
