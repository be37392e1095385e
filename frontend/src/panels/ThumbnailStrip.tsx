import { useEffect, useRef } from "react";
import type { PhotoEntry } from "../photos/photoStore";
import { pickPhotos } from "./DropZone";
import { Thumbnail } from "./Thumbnail";

export function ThumbnailStrip(props: {
  files: readonly PhotoEntry[];
  selectedIndex: number;
  onSelect: (i: number) => void;
  onRemove: (i: number) => void;
  onAddFiles: (paths: string[]) => void;
  onPrev: () => void;
  onNext: () => void;
  hasPrev: boolean;
  hasNext: boolean;
}) {
  const { files, selectedIndex, onSelect, onRemove, onAddFiles, onPrev, onNext, hasPrev, hasNext } = props;
  const strip = useRef<HTMLDivElement>(null);
  // The selected tile scrolled into view; measured in the next frame, whose layout the browser does anyway (read
  // here, the sizes would force a layout of the whole page inside the render).
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const el = strip.current;
      const tile = el?.children[selectedIndex] as HTMLElement | undefined;
      if (!el || !tile) return;
      const left = tile.offsetLeft - el.scrollLeft;
      const right = left + tile.offsetWidth;
      if (left < 12) el.scrollTo({ left: tile.offsetLeft - 12, behavior: "smooth" });
      else if (right > el.clientWidth - 12) el.scrollTo({ left: tile.offsetLeft + tile.offsetWidth - el.clientWidth + 12, behavior: "smooth" });
    });
    return () => cancelAnimationFrame(frame);
  }, [selectedIndex, files.length]);
  const nav = "rounded px-2 py-0.5 text-xs text-zinc-300 hover:bg-zinc-800 disabled:opacity-30";
  return (
    <div className="flex flex-col gap-2 border-b border-zinc-800 p-3" data-testid="thumbnail-strip">
      <div className="flex items-center justify-between">
        <span className="text-xs font-semibold uppercase tracking-wide text-zinc-400">Images</span>
        <div className="flex items-center gap-1">
          <span className="text-xs text-zinc-500" data-testid="strip-counter">
            {files.length > 1 ? `${selectedIndex + 1}/${files.length}` : `${files.length} file`}
          </span>
          <button type="button" className={nav} title="Previous" disabled={!hasPrev} onClick={onPrev}>
            Previous
          </button>
          <button type="button" className={nav} title="Next" disabled={!hasNext} onClick={onNext}>
            Next
          </button>
        </div>
      </div>
      <div ref={strip} className="thin-scroll flex gap-2 overflow-x-auto pb-1">
        {files.map((f, i) => (
          <div
            key={f.entry}
            role="button"
            tabIndex={0}
            title={f.reason ? `${f.name}: ${f.reason}` : f.name}
            aria-label={f.name}
            aria-current={i === selectedIndex}
            data-testid="strip-tile"
            onClick={() => onSelect(i)}
            onKeyDown={(e) => {
              if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
                e.preventDefault();
                onSelect(i);
              }
            }}
            className={`group relative h-14 w-14 flex-none cursor-pointer overflow-hidden rounded ${
              i === selectedIndex ? "ring-2 ring-emerald-400" : "opacity-60 hover:opacity-100"
            }`}
          >
            <Thumbnail file={f} />
            {f.status === "done" && <span className="absolute bottom-0.5 right-0.5 rounded-full bg-emerald-500 px-1 text-[10px] leading-4 text-white">✓</span>}
            {f.status === "error" && (
              <span className="absolute inset-x-0 bottom-0 line-clamp-3 break-words bg-red-900/90 px-0.5 text-[8px] leading-tight text-red-100" data-testid="tile-reason">
                {f.reason ?? "Failed"}
              </span>
            )}
            <button
              type="button"
              title="Remove"
              aria-label={`Remove ${f.name}`}
              className="absolute left-0 top-0 flex h-5 w-5 items-center justify-center rounded-br bg-black/70 text-xs text-white opacity-0 focus:opacity-100 group-hover:opacity-100 group-focus-within:opacity-100"
              onClick={(e) => {
                e.stopPropagation();
                onRemove(i);
              }}
            >
              ×
            </button>
          </div>
        ))}
        <button
          type="button"
          aria-label="Add images"
          className="flex h-14 w-14 flex-none items-center justify-center rounded border border-dashed border-zinc-600 text-xl text-zinc-400 hover:border-zinc-400"
          onClick={async () => {
            const paths = await pickPhotos();
            if (paths.length > 0) onAddFiles(paths);
          }}
        >
          +
        </button>
      </div>
    </div>
  );
}
