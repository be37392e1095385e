import type { PhotoEntry } from "../photos/photoStore";
import { Thumbnail } from "./Thumbnail";

export function FileGrid({ files, onRemove }: { files: readonly PhotoEntry[]; onRemove?: (entry: number) => void }) {
  return (
    <div className="grid grid-cols-4 gap-3 sm:grid-cols-6 md:grid-cols-8" data-testid="file-grid">
      {files.map((f) => (
        <div key={f.entry} className="group flex flex-col gap-1" data-testid="grid-tile" data-status={f.status}>
          <div className="relative aspect-square overflow-hidden rounded bg-zinc-800">
            <Thumbnail file={f} />
            {f.status === "processing" && (
              <div className="absolute inset-0 flex items-center justify-center bg-black/40">
                <span className="h-5 w-5 animate-spin rounded-full border-2 border-zinc-300 border-t-transparent" />
              </div>
            )}
            {f.status === "done" && <span className="absolute bottom-1 right-1 rounded-full bg-emerald-500 px-1.5 text-xs text-white">✓</span>}
            {f.status === "error" && <span className="absolute bottom-1 right-1 rounded-full bg-red-600 px-1.5 text-xs font-bold text-white">!</span>}
            {onRemove && f.status !== "processing" && (
              <button
                type="button"
                title="Remove"
                aria-label={`Remove ${f.name}`}
                className="absolute right-1 top-1 flex h-5 w-5 items-center justify-center rounded-full bg-black/70 text-xs text-white opacity-0 focus:opacity-100 group-hover:opacity-100 group-focus-within:opacity-100"
                onClick={() => onRemove(f.entry)}
              >
                ×
              </button>
            )}
          </div>
          <span className="truncate text-center text-[11px] text-zinc-400">{f.name}</span>
          {f.status === "error" && f.reason && (
            <span className="line-clamp-3 break-words text-[10px] leading-tight text-red-300" data-testid="tile-reason">
              {f.reason}
            </span>
          )}
          {f.warnings && f.warnings.length > 0 && (
            <span className="line-clamp-3 break-words text-[10px] leading-tight text-amber-300" data-testid="tile-warning">
              {f.warnings.join(" ")}
            </span>
          )}
        </div>
      ))}
    </div>
  );
}
