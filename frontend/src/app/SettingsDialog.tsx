import { useEffect, useRef, useState } from "react";
import { errorText, invoke, revealItemInDir } from "../bridge";
import { Dialog, DialogTitle } from "../dialogs";
import type { GpuInfo, ModelCatalogueEntry } from "../records";
import { byteCountsText, isBgModel, saveSettings, useSavedSettings } from "../settings";
import { downloadModel } from "./downloads";
import { chooseModelFile, clearModelProblem } from "./modelProblem";
import { hardwareLine, isDownloaded } from "./models";
import { useModelDownload } from "./useDownload";

interface Loaded {
  models: ModelCatalogueEntry[];
  present: Set<string>;
  folder: string | null;
  hardware: GpuInfo | null;
}

async function load(): Promise<Loaded> {
  const [catalogue, statuses, folder, hardware] = await Promise.all([
    invoke("get_available_models"),
    invoke("check_models"),
    invoke("models_folder").catch(() => null),
    invoke("detect_hardware").catch(() => null),
  ]);
  const models = catalogue.filter((m) => isBgModel(m.id));
  return { models, present: new Set(models.map((m) => m.id).filter((id) => isDownloaded(statuses, id))), folder, hardware };
}

// Usage statistics, the background model (download or a file the user has), the models folder and the GPU
// set-up, from the header.
export function SettingsDialog({
  bgModelId,
  onBgModelChange,
  onSetUpGpu,
  onClose,
}: {
  bgModelId: string;
  onBgModelChange: (id: string) => void;
  onSetUpGpu: () => void;
  onClose: () => void;
}) {
  const saved = useSavedSettings();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [selected, setSelected] = useState(bgModelId);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  const download = useModelDownload(busy === "download" ? selected : null);

  const refresh = () =>
    load().then(
      (l) => alive.current && setLoaded(l),
      (e: unknown) => alive.current && setError(errorText(e)),
    );
  useEffect(() => {
    alive.current = true;
    void refresh();
    return () => {
      alive.current = false;
    };
  }, []);

  const sharing = saved?.telemetryOptOut !== true;
  const setSharing = (on: boolean) => {
    saveSettings({ telemetryOptOut: !on, telemetryNoticeShown: true }).catch((e: unknown) => setError(errorText(e)));
  };

  const installed = (id: string) => {
    if (!alive.current) return;
    setBusy(null);
    clearModelProblem();
    invoke("preload_bg_model", { bgModelId: id }).catch(() => {});
    onBgModelChange(id);
    void refresh();
  };
  const failed = (e: unknown) => {
    if (!alive.current) return;
    setBusy(null);
    setError(errorText(e));
  };

  const choose = (id: string) => {
    setSelected(id);
    setError(null);
    if (loaded?.present.has(id) && id !== bgModelId) installed(id);
  };
  const startDownload = () => {
    const id = selected;
    setBusy("download");
    setError(null);
    downloadModel(id).then(() => installed(id), failed);
  };
  const useFile = () => {
    const id = selected;
    setBusy("file");
    setError(null);
    chooseModelFile(id).then((ok) => (ok ? installed(id) : setBusy(null)), failed);
  };

  const present = loaded?.present.has(selected) ?? false;
  const p = download.progress;
  const gpuName = loaded?.hardware?.gpuName ?? null;
  return (
    <Dialog title="Settings" onDismiss={busy ? undefined : onClose} width="max-w-lg" testId="settings-dialog">
      <DialogTitle>Settings</DialogTitle>
      <section className="mb-4">
        <h3 className="mb-1 text-sm font-medium text-white">Usage statistics</h3>
        <label className="flex items-center gap-2 text-sm text-zinc-300">
          <input type="checkbox" checked={sharing} onChange={(e) => setSharing(e.target.checked)} data-testid="usage-stats" />
          Share anonymous usage statistics (no photos, ever)
        </label>
      </section>

      <section className="mb-4">
        <h3 className="mb-1 text-sm font-medium text-white">Background removal model</h3>
        {loaded ? (
          <>
            <select
              aria-label="Background removal model"
              className="mb-2 w-full rounded bg-zinc-800 px-2 py-1.5 text-sm text-zinc-100"
              value={selected}
              disabled={busy !== null}
              onChange={(e) => choose(e.target.value)}
              data-testid="settings-model"
            >
              {loaded.models.map((m) => (
                <option key={m.id} value={m.id}>
                  {`${m.name}${loaded.present.has(m.id) ? (m.id === bgModelId ? " — in use" : " — downloaded") : ` — ${m.sizeMb} MB download`}`}
                </option>
              ))}
            </select>
            <div className="flex flex-wrap items-center gap-2">
              {!present && (
                <button type="button" className="btn-primary" disabled={busy !== null} onClick={startDownload}>
                  {busy === "download" ? "Downloading..." : "Download"}
                </button>
              )}
              <button type="button" className="btn-secondary" disabled={busy !== null} onClick={useFile}>
                {busy === "file" ? "Checking the model file..." : "Choose a model file..."}
              </button>
            </div>
            {busy === "download" && (
              <p className="mt-1 text-xs text-zinc-400" data-testid="settings-download">
                {`Downloading... ${Math.round(p?.percent ?? 0)}%${p ? byteCountsText(p.downloadedBytes, p.totalBytes) : ""}`}
              </p>
            )}
          </>
        ) : (
          <p className="text-sm text-zinc-400">Loading...</p>
        )}
        {error && (
          <p className="mt-1 text-xs text-red-400" data-testid="settings-error">
            {error}
          </p>
        )}
      </section>

      <section className="mb-4">
        <h3 className="mb-1 text-sm font-medium text-white">Models folder</h3>
        <div className="flex items-center gap-2">
          <code className="min-w-0 flex-1 truncate rounded bg-zinc-950 px-2 py-1 text-xs text-zinc-300" title={loaded?.folder ?? ""} data-testid="models-folder">
            {loaded?.folder ?? ""}
          </code>
          <button
            type="button"
            className="btn-secondary"
            disabled={!loaded?.folder}
            onClick={() => loaded?.folder && revealItemInDir(loaded.folder).catch((e: unknown) => setError(errorText(e)))}
          >
            Open
          </button>
        </div>
      </section>

      <section className="mb-5">
        <h3 className="mb-1 text-sm font-medium text-white">GPU acceleration</h3>
        <p className="mb-2 text-sm text-zinc-300" data-testid="settings-gpu">
          {loaded?.hardware ? hardwareLine(loaded.hardware) : ""}
        </p>
        {gpuName && (
          <button type="button" className="btn-secondary" disabled={busy !== null} onClick={onSetUpGpu}>
            Set up GPU acceleration again
          </button>
        )}
      </section>

      <div className="flex justify-end">
        <button type="button" className="btn-primary" data-autofocus disabled={busy !== null} onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
