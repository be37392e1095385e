import { useEffect, useRef, useState } from "react";
import { errorText, invoke, listen, openUrl } from "../bridge";
import type { GpuDownloadProgress, GpuSetupState } from "../records";
import { byteCountsText, downloadSizeText } from "../settings";

export const NVIDIA_DRIVERS_URL = "https://www.nvidia.com/en-us/drivers/";

export function phaseText(phase: string | undefined): string {
  if (phase === "cuda-runtime") return "Downloading CUDA runtime libraries...";
  if (phase === "cudnn") return "Downloading cuDNN libraries...";
  return "Downloading GPU libraries...";
}

export function GpuSetupScreen({ state, onComplete }: { state: GpuSetupState; onComplete: () => void }) {
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<GpuDownloadProgress | null>(null);
  const [extracting, setExtracting] = useState(false);
  const done = useRef(onComplete);
  done.current = onComplete;
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const stops = [
      listen<GpuDownloadProgress>("gpu-download-progress", (p) => setProgress(p)),
      listen("gpu-extract-started", () => setExtracting(true)),
      listen("gpu-extract-done", () => setExtracting(false)),
    ];
    return () => {
      alive.current = false;
      stops.forEach((s) => s());
    };
  }, []);

  const startDownload = () => {
    setError(null);
    setProgress(null);
    setExtracting(false);
    setDownloading(true);
    invoke("download_gpu_libs_cmd").then(
      () => {
        if (alive.current) done.current();
      },
      (e: unknown) => {
        if (!alive.current) return;
        setDownloading(false);
        setExtracting(false);
        setError(errorText(e));
      },
    );
  };

  const skip = () => {
    invoke("skip_gpu_setup")
      .catch((e: unknown) => console.error("Failed to skip GPU setup:", errorText(e)))
      .finally(() => {
        if (alive.current) done.current();
      });
  };

  const gpuName = "gpuName" in state ? state.gpuName : null;
  const percent = typeof progress?.percent === "number" ? progress.percent : 0;

  return (
    <div className="flex min-h-full items-center justify-center p-6" data-testid="gpu-setup-screen">
      <div className="w-full max-w-lg">
        <h1 className="mb-2 text-xl font-semibold text-white">GPU Acceleration Setup</h1>
        {gpuName ? (
          <p className="mb-4 text-sm text-zinc-400">
            NVIDIA GPU detected: <span className="text-zinc-200">{gpuName}</span>
          </p>
        ) : null}

        {state.type === "DriverTooOld" ? (
          <>
            <div className="panel mb-4 p-4">
              <h2 className="mb-2 font-medium text-white">NVIDIA driver update needed</h2>
              <p className="mb-3 text-sm text-zinc-300">
                {state.driverCudaVersion
                  ? `Your driver supports CUDA ${state.driverCudaVersion}; GPU acceleration needs CUDA 12 or newer. `
                  : "Your NVIDIA driver version could not be read. "}
                Update your NVIDIA driver for up to 10x faster background removal, then restart Brisquel.
              </p>
              <button
                className="btn-primary"
                onClick={() => openUrl(NVIDIA_DRIVERS_URL).catch((e: unknown) => console.error("Could not open the driver page:", e))}
              >
                Get NVIDIA Drivers
              </button>
            </div>
            <button className="btn-ghost" onClick={skip}>
              Continue without GPU
            </button>
          </>
        ) : null}

        {state.type === "NeedsGpuLibs" ? (
          <>
            <div className="panel mb-4 p-4">
              <p className="mb-3 text-sm text-zinc-300">
                One-time download of GPU acceleration libraries from NVIDIA (<span className="whitespace-nowrap">~{downloadSizeText(state.downloadMb)}</span>).
                Background removal will be ~10x faster with GPU.
              </p>
              {!downloading && !error ? (
                <div className="flex flex-wrap gap-2" data-testid="gpu-ask">
                  <button className="btn-primary" onClick={startDownload}>
                    {`Download (${downloadSizeText(state.downloadMb)})`}
                  </button>
                  <button className="btn-secondary" onClick={skip}>
                    Skip — use CPU instead
                  </button>
                </div>
              ) : null}
              {downloading && extracting ? (
                <div data-testid="gpu-extracting">
                  <p className="mb-2 text-sm text-zinc-200">Extracting GPU libraries...</p>
                  <div className="h-2 overflow-hidden rounded bg-zinc-800">
                    <div className="h-full w-full animate-pulse bg-indigo-500" />
                  </div>
                  <p className="mt-1 text-xs text-zinc-400">This may take a minute.</p>
                </div>
              ) : null}
              {downloading && !extracting ? (
                <div data-testid="gpu-downloading">
                  <p className="mb-2 text-sm text-zinc-200">{phaseText(progress?.phase)}</p>
                  <div className="h-2 overflow-hidden rounded bg-zinc-800">
                    <div
                      className="h-full bg-indigo-500 transition-all"
                      style={{ width: `${Math.min(100, Math.max(0, percent))}%` }}
                      data-testid="gpu-bar"
                    />
                  </div>
                  <p className="mt-1 text-xs text-zinc-400" data-testid="gpu-percent">
                    {progress ? `${Math.round(percent)}%` : "Starting..."}
                    {progress ? byteCountsText(progress.downloadedBytes, progress.totalBytes) : ""}
                  </p>
                </div>
              ) : null}
              {error ? (
                <div>
                  <p className="mb-2 text-sm text-red-400" data-testid="gpu-error">
                    {error}
                  </p>
                  <button className="btn-primary" onClick={startDownload}>
                    Retry Download
                  </button>
                </div>
              ) : null}
            </div>
            {error ? (
              <button className="btn-ghost" onClick={skip}>
                Skip — use CPU instead
              </button>
            ) : null}
          </>
        ) : null}
      </div>
    </div>
  );
}
