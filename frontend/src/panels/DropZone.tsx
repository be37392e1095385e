import { useEffect, useState } from "react";
import { onDragDrop, openDialog } from "../bridge";
import { IMAGE_FILTER, isImagePath } from "../settings";

export async function pickPhotos(): Promise<string[]> {
  return openDialog({ multiple: true, title: "Add images", filters: [IMAGE_FILTER] });
}

export function DropZone({ onFilesSelected, disabled = false }: { onFilesSelected: (paths: string[]) => void; disabled?: boolean }) {
  const [over, setOver] = useState(false);
  useEffect(() => {
    if (disabled) {
      setOver(false);
      return;
    }
    return onDragDrop((e) => {
      if (e.type === "enter") setOver(true);
      else if (e.type === "leave") setOver(false);
      else if (e.type === "drop") {
        setOver(false);
        const ok = e.paths.filter(isImagePath);
        if (ok.length > 0) onFilesSelected(ok);
      }
    });
  }, [disabled, onFilesSelected]);
  return (
    <button
      type="button"
      data-testid="drop-zone"
      disabled={disabled}
      onClick={async () => {
        const paths = await pickPhotos();
        if (paths.length > 0) onFilesSelected(paths);
      }}
      className={`flex w-full flex-col items-center justify-center gap-2 rounded-xl border-2 border-dashed px-8 py-12 transition ${
        disabled ? "cursor-not-allowed border-zinc-800 opacity-40" : over ? "border-emerald-400 bg-emerald-950/30" : "border-zinc-700 hover:border-zinc-500"
      }`}
    >
      <span className="text-sm font-medium text-zinc-200">Drop photos here</span>
      <span className="text-xs text-zinc-500">or click to browse (JPEG, PNG, WebP, HEIC, AVIF)</span>
    </button>
  );
}
