import { checkForUpdate, errorText, invoke, type Update } from "../bridge";
import type { AppSettings, GpuSetupState } from "../records";
import { isImagePath } from "../settings";
import type { Mode } from "./modeProps";
import { isDownloaded } from "./models";
import { needsGpuSetupScreen } from "./screen";

export interface StartupSink {
  saved(s: AppSettings | null): void;
  hints(showBrushHint: boolean, showUsageNotice: boolean): void;
  mode(m: Mode): void;
  gpuSetupState(s: GpuSetupState | null): void;
  gpuChecked(): void;
  gpuActive(active: boolean): void;
  gpuNotice(): void;
  activeModel(id: string): void;
  openPhotos(paths: string[]): void;
  update(u: Update): void;
  settingsLoaded(): void;
  log(text: string, error: string): void;
}

function runDiagnostics(sink: StartupSink, saved: AppSettings | null): void {
  invoke("gpu_diagnostics_cmd").then(
    (d) => {
      sink.gpuActive(d.gpuActive === true);
      if (d.gpuActive !== true && saved?.dismissGpuToast !== true) sink.gpuNotice();
    },
    () => {},
  );
}

// Runs once when the page loads. Never rejects.
export async function runStartup(sink: StartupSink): Promise<void> {
  let saved: AppSettings | null = null;
  try {
    try {
      saved = (await invoke("load_settings")) ?? {};
      sink.saved(saved);
    } catch (e) {
      // Go on with defaults rather than stay on "Checking GPU...".
      sink.log("Failed to load settings:", errorText(e));
      sink.saved(null);
    }
    sink.hints(saved?.dismissBrushHint !== true, saved?.telemetryNoticeShown !== true);
    if (saved?.mode === "studio" || saved?.mode === "quick") sink.mode(saved.mode);

    // Photos the program was started with (a file manager's "Open with").
    try {
      const launched = await invoke("launch_paths");
      const photos = Array.isArray(launched) ? launched.filter((p) => typeof p === "string" && isImagePath(p)) : [];
      if (photos.length > 0) sink.openPhotos(photos);
    } catch (e) {
      sink.log("Photos from the command line were not opened:", errorText(e));
    }

    try {
      const state = await invoke("check_gpu_setup");
      sink.gpuSetupState(state);
      if (state?.type === "Ready") {
        sink.gpuChecked();
        runDiagnostics(sink, saved);
      } else if (!needsGpuSetupScreen(state)) {
        sink.gpuActive(false);
        sink.gpuChecked();
      }
    } catch (e) {
      sink.log("GPU setup check failed:", errorText(e));
      sink.gpuActive(false);
      sink.gpuChecked();
    }

    const modelId = saved?.bgModelId;
    if (modelId) {
      const statuses = await invoke("check_models");
      if (Array.isArray(statuses) && isDownloaded(statuses, modelId)) {
        sink.activeModel(modelId);
        invoke("preload_bg_model", { bgModelId: modelId }).catch(() => {});
      }
    }

    checkForUpdate().then(
      (u) => {
        if (u) sink.update(u);
      },
      (e: unknown) => sink.log("Update check skipped:", errorText(e)),
    );
  } catch (e) {
    sink.log("Failed to load settings:", errorText(e));
  } finally {
    sink.settingsLoaded();
  }
}

// After the GPU set-up screen completes.
export function afterGpuSetup(sink: Pick<StartupSink, "gpuActive">, activeModelId: string | null): void {
  invoke("gpu_diagnostics_cmd").then(
    (d) => sink.gpuActive(d.gpuActive === true),
    () => {},
  );
  if (activeModelId) invoke("preload_bg_model", { bgModelId: activeModelId }).catch(() => {});
}

// From the diagnostics dialog: forget the skip, check again; the set-up screen is shown only when it has work.
export async function rerunGpuSetup(): Promise<GpuSetupState | null> {
  try {
    await invoke("reset_gpu_setup");
    const state = await invoke("check_gpu_setup");
    return needsGpuSetupScreen(state) ? state : null;
  } catch (e) {
    console.error("GPU setup re-run failed:", errorText(e));
    return null;
  }
}
