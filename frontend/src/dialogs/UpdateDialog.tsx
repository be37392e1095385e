import { useState } from "react";
import { errorText, relaunch, type Update } from "../bridge";
import { Dialog, DialogTitle } from "./Dialog";

type State = "idle" | "downloading" | "ready";

const mb = (bytes: number) => (bytes / 1048576).toFixed(1);

export function UpdateDialog({ update, onDismiss }: { update: Update; onDismiss: () => void }) {
  const [state, setState] = useState<State>("idle");
  const [error, setError] = useState<string | null>(null);
  const [received, setReceived] = useState(0);
  const [total, setTotal] = useState(0);

  const install = async () => {
    setState("downloading");
    setError(null);
    setReceived(0);
    setTotal(0);
    try {
      await update.downloadAndInstall((e) => {
        if (e.event === "Started") setTotal(e.data.contentLength ?? 0);
        else if (e.event === "Progress") setReceived((r) => r + e.data.chunkLength);
      });
      setState("ready");
    } catch (e) {
      setError(errorText(e));
      setState("idle");
    }
  };

  const percent = total > 0 ? Math.round((received / total) * 100) : 0;

  return (
    <Dialog title="Update Available" onDismiss={state === "idle" ? onDismiss : undefined} testId="update-dialog">
      <DialogTitle>Update Available</DialogTitle>
      <p className="mb-3 text-sm text-zinc-300">Version {update.version}</p>
      {update.body ? (
        <div className="mb-4 max-h-32 overflow-y-auto whitespace-pre-wrap rounded bg-zinc-950 p-3 text-xs text-zinc-300" data-testid="release-notes">
          {update.body}
        </div>
      ) : null}
      {state === "downloading" ? (
        <div className="mb-4">
          <div className="h-2 overflow-hidden rounded bg-zinc-800">
            <div className="h-full bg-indigo-500 transition-all" style={{ width: `${percent}%` }} data-testid="update-bar" />
          </div>
          <p className="mt-1 text-xs text-zinc-400">
            {total > 0 ? `${mb(received)} / ${mb(total)} MB (${percent}%)` : "Starting download..."}
          </p>
        </div>
      ) : null}
      {error ? <p className="mb-3 text-sm text-red-400">{error}</p> : null}
      <div className="flex justify-end gap-2">
        {state !== "ready" ? (
          <button className="btn-secondary" disabled={state === "downloading"} onClick={onDismiss}>
            Later
          </button>
        ) : null}
        {state === "ready" ? (
          <button className="btn-primary" data-autofocus onClick={() => void relaunch().catch(() => {})}>
            Restart Now
          </button>
        ) : (
          <button className="btn-primary" data-autofocus disabled={state === "downloading"} onClick={() => void install()}>
            Install Now
          </button>
        )}
      </div>
    </Dialog>
  );
}
