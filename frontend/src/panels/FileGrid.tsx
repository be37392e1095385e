import type { PhotoFile } from "../settings";
import { Thumbnail } from "./Thumbnail";

export function FileGrid({ files, onRemove }: { files: PhotoFile[]; onRemove?: (i: number) => void }) {
  return (
    <div className="grid grid-cols-4 gap-3 sm:grid-cols-6 md:grid-cols-8" data-testid="file-grid">
      {files.map((f, i) => (
        <div key={`${i}:${f.path}`} className="group flex flex-col gap-1" data-testid="grid-tile" data-status={f.status}>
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
                aria-label="Remove"
                className="absolute right-1 top-1 hidden h-5 w-5 items-center justify-center rounded-full bg-black/70 text-xs text-white group-hover:flex"
                onClick={() => onRemove(i)}
              >
                ×
              </button>
            )}
          </div>
          <span className="truncate text-center text-[11px] text-zinc-400">{f.name}</span>
        </div>
      ))}
    </div>
  );
}
