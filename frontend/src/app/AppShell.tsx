import { useState } from "react";
import { QuickMode } from "../modes/QuickMode";
import { StudioMode } from "../modes/StudioMode";
import { photoFileOf, type PhotoFile } from "../settings";
import type { Mode, ModeProps } from "./modeProps";

export function AppShell() {
  const [mode, setMode] = useState<Mode>("studio");
  const [files, setFiles] = useState<PhotoFile[]>([]);
  const props: ModeProps = {
    bgModelId: "",
    files,
    onFilesSelected: (paths) => setFiles((f) => [...f, ...paths.map(photoFileOf)]),
    onFilesChanged: setFiles,
    savedSettings: null,
    showBrushHint: false,
    onDismissBrushHint: () => {},
  };
  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-3 border-b border-zinc-800 bg-zinc-900 px-4 py-2">
        <img src="/logo-fav.png" alt="" className="h-8 w-8" />
        <div className="flex-1">
          <div className="text-sm font-semibold">Brisquel</div>
          <div className="text-xs text-zinc-400">Product Photo Enhancer</div>
        </div>
        <button className="btn-secondary" onClick={() => setMode(mode === "studio" ? "quick" : "studio")}>
          {mode}
        </button>
      </header>
      <main className="min-h-0 flex-1">{mode === "studio" ? <StudioMode {...props} /> : <QuickMode {...props} />}</main>
    </div>
  );
}
