import { useEffect, useState } from "react";
import { errorText, invoke } from "../bridge";
import type { GpuDiagnostics } from "../records";
import { Dialog, DialogTitle } from "./Dialog";
import { useCopied } from "./useCopied";

export function diagnosticsRows(d: GpuDiagnostics): [string, string][] {
  return [
    ["GPU", d.gpuName ?? "Not detected"],
    ["Provider", d.provider],
    ["Driver CUDA", d.driverCudaVersion ?? "Unknown"],
    ["CUDA runtime", d.cudaRuntimeStatus],
    ["cuDNN", d.cudnnStatus],
    ["ONNX Runtime CUDA", d.ortCudaStatus],
    ["Compute Capability", d.computeCapability ?? "N/A"],
    ["Status", d.status],
  ];
}

export function diagnosticsText(d: GpuDiagnostics): string {
  return diagnosticsRows(d)
    .map(([k, v]) => `${k}: ${v}`)
    .join("\n");
}

export function GpuDiagnosticsDialog({ onClose, onSetUpGpu }: { onClose: () => void; onSetUpGpu: () => void }) {
  const [diag, setDiag] = useState<GpuDiagnostics | null>(null);
  const { copied, copy } = useCopied();

  useEffect(() => {
    let live = true;
    invoke("gpu_diagnostics_cmd").then(
      (d) => live && setDiag(d),
      (e: unknown) => console.error("GPU diagnostics failed:", errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  const rows = diag ? diagnosticsRows(diag) : [];
  return (
    <Dialog title="GPU Diagnostics" onDismiss={onClose} testId="gpu-diagnostics">
      <DialogTitle>GPU Diagnostics</DialogTitle>
      {diag ? (
        <dl className="mb-4 space-y-1.5 text-sm">
          {rows.slice(0, -1).map(([k, v]) => (
            <div key={k} className="flex justify-between gap-4">
              <dt className="text-zinc-400">{k}</dt>
              <dd className="text-right text-zinc-100">{v}</dd>
            </div>
          ))}
          <hr className="my-2 border-zinc-800" />
          <div className="flex justify-between gap-4">
            <dt className="text-zinc-400">Status</dt>
            <dd className={`text-right ${diag.gpuActive ? "text-zinc-100" : "text-amber-400"}`} data-testid="diag-status">
              {diag.status}
            </dd>
          </div>
        </dl>
      ) : (
        <p className="mb-4 text-sm text-zinc-400">Loading...</p>
      )}
      <div className="flex flex-wrap justify-end gap-2">
        {diag && diag.gpuName && diag.setupSkipped ? (
          <button className="btn-secondary" onClick={onSetUpGpu}>
            Set up GPU acceleration
          </button>
        ) : null}
        <button className="btn-secondary" disabled={!diag} onClick={() => diag && copy(diagnosticsText(diag))}>
          {copied ? "Copied!" : "Copy to Clipboard"}
        </button>
        <button className="btn-primary" data-autofocus onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
