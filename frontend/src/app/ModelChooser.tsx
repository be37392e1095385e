import { useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../bridge";
import type { GpuInfo, ModelCatalogueEntry } from "../records";
import { byteCountsText, isBgModel, UPSCALE_MODEL_ID } from "../settings";
import { downloadModel } from "./downloads";
import { firstDownloadedBgModel, hardwareLine, recommendedModelId } from "./models";
import { chooseModelFile } from "./modelProblem";
import { useModelDownload } from "./useDownload";

export function ModelChooser({ onChosen }: { onChosen: (modelId: string) => void }) {
  const [info, setInfo] = useState<GpuInfo | null>(null);
  const [models, setModels] = useState<ModelCatalogueEntry[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [checking, setChecking] = useState(false);
  const chosen = useRef(onChosen);
  chosen.current = onChosen;
  const alive = useRef(true);
  const download = useModelDownload(busy ? selected : null);

  useEffect(() => {
    alive.current = true;
    Promise.all([
      invoke("detect_hardware"),
      invoke("get_available_models"),
      invoke("check_models"),
    ]).then(
      ([hw, catalogue, statuses]) => {
        if (!alive.current) return;
        const present = firstDownloadedBgModel(statuses);
        if (present) {
          invoke("preload_bg_model", { bgModelId: present }).catch(() => {});
          chosen.current(present);
          return;
        }
        setInfo(hw);
        setModels(catalogue.filter((m) => isBgModel(m.id)));
        setSelected(recommendedModelId(hw));
      },
      (e: unknown) => console.error("Hardware detection failed:", errorText(e)),
    );
    return () => {
      alive.current = false;
    };
  }, []);

  // A model file the user already has: checked by loading it and installed under the selected model's id.
  const useFile = () => {
    if (!selected || busy || checking) return;
    const id = selected;
    setChecking(true);
    setError(null);
    chooseModelFile(id).then(
      (installed) => {
        if (!alive.current) return;
        setChecking(false);
        if (!installed) return;
        invoke("preload_bg_model", { bgModelId: id }).catch(() => {});
        chosen.current(id);
      },
      (e: unknown) => {
        if (!alive.current) return;
        setChecking(false);
        setError(errorText(e));
      },
    );
  };

  // The editor without a model: photos keep their background until a model is downloaded or chosen in Settings.
  const withoutModel = () => {
    if (!selected || busy || checking) return;
    chosen.current(selected);
  };

  const start = () => {
    if (!selected || busy) return;
    const id = selected;
    setBusy(true);
    setError(null);
    downloadModel(id).then(
      () => {
        downloadModel(UPSCALE_MODEL_ID).catch(() => {});
        invoke("preload_bg_model", { bgModelId: id }).catch(() => {});
        if (alive.current) chosen.current(id);
      },
      (e: unknown) => {
        if (!alive.current) return;
        setBusy(false);
        setError(errorText(e));
      },
    );
  };

  if (!info || !models || models.length === 0) {
    return (
      <div className="flex h-full items-center justify-center text-sm text-zinc-400" data-testid="model-chooser">
        Detecting hardware...
      </div>
    );
  }

  const recommended = recommendedModelId(info);
  const p = download.progress;
  const percent = typeof p?.percent === "number" ? p.percent : 0;
  return (
    <div className="flex min-h-full items-center justify-center p-6" data-testid="model-chooser">
      <div className="w-full max-w-2xl">
        <h1 className="mb-1 text-2xl font-semibold text-white">Welcome to Brisquel</h1>
        <p className="mb-1 text-sm text-zinc-300">
          Choose a background removal model to get started. You can change this later.
        </p>
        <p className="mb-5 text-sm text-zinc-400" data-testid="hardware-line">
          {hardwareLine(info)}
        </p>
        <div className="mb-5 grid gap-2 sm:grid-cols-2" role="radiogroup" aria-label="Background removal model">
          {models.map((m) => (
            <button
              key={m.id}
              role="radio"
              aria-checked={selected === m.id}
              disabled={busy}
              data-model-id={m.id}
              onClick={() => setSelected(m.id)}
              className={`panel p-3 text-left transition-colors disabled:cursor-not-allowed ${
                selected === m.id ? "border-indigo-500 bg-indigo-950/40" : "hover:border-zinc-600"
              }`}
            >
              <div className="flex items-start justify-between gap-2">
                <span className="font-medium text-white">{m.name}</span>
                <span className="shrink-0 text-xs text-zinc-400">{m.sizeMb} MB</span>
              </div>
              <p className="mt-1 text-xs text-zinc-400">{m.description}</p>
              {m.id === recommended ? (
                <span className="mt-2 inline-block rounded bg-indigo-600/30 px-2 py-0.5 text-[11px] text-indigo-200">
                  Recommended for your hardware
                </span>
              ) : null}
            </button>
          ))}
        </div>
        {busy ? (
          <div className="mb-4" data-testid="model-progress">
            <div className="h-2 overflow-hidden rounded bg-zinc-800">
              <div className="h-full bg-indigo-500 transition-all" style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
            </div>
            <p className="mt-1 text-xs text-zinc-400">
              Downloading... {Math.round(percent)}%{p ? byteCountsText(p.downloadedBytes, p.totalBytes) : ""}
            </p>
          </div>
        ) : null}
        {error ? (
          <p className="mb-3 text-sm text-red-400" data-testid="model-error">
            {error}
          </p>
        ) : null}
        <div className="flex flex-wrap items-center gap-2">
          <button className="btn-primary px-5 py-2" disabled={!selected || busy} onClick={start}>
            {busy ? "Downloading..." : error ? "Retry" : "Download & Continue"}
          </button>
          <button type="button" className="rounded-lg bg-zinc-800 px-4 py-2 text-sm text-zinc-200 hover:bg-zinc-700 disabled:opacity-50" disabled={!selected || busy || checking} onClick={useFile}>
            {checking ? "Checking the model file..." : "Use a model file I already have"}
          </button>
          <button type="button" className="px-3 py-2 text-sm text-zinc-400 hover:text-white disabled:opacity-50" disabled={busy || checking} onClick={withoutModel}>
            Continue without background removal
          </button>
        </div>
      </div>
    </div>
  );
}
