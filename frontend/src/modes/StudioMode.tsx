import { useEffect, useRef } from "react";
import type { ModeProps } from "../app/modeProps";
import { onDragDrop } from "../bridge";
import { isImagePath } from "../settings";

export function StudioMode({ files, onFilesSelected }: ModeProps) {
  const add = useRefCallback(onFilesSelected);
  useEffect(
    () =>
      onDragDrop((e) => {
        if (e.type === "drop") {
          const photos = e.paths.filter(isImagePath);
          if (photos.length) add.current(photos);
        }
      }),
    [add],
  );
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 text-zinc-500" data-testid="studio-mode">
      <p>Studio Mode</p>
      <ul className="text-xs">
        {files.map((f, i) => (
          <li key={`${i}-${f.path}`}>{f.name}</li>
        ))}
      </ul>
    </div>
  );
}

function useRefCallback<T>(value: T) {
  const r = useRef(value);
  r.current = value;
  return r;
}
