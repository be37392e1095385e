import type { Mode } from "./modeProps";

export function Header({
  gpuActive,
  mode,
  onMode,
  onAgentSetup,
  onAbout,
  onDiagnostics,
  onSettings,
}: {
  gpuActive: boolean;
  mode: Mode;
  onMode: (m: Mode) => void;
  onAgentSetup: () => void;
  onAbout: () => void;
  onDiagnostics: () => void;
  onSettings: () => void;
}) {
  const modeButton = (m: Mode, label: string) => (
    <button
      className={`rounded px-3 py-1 text-sm font-medium transition-colors ${
        mode === m ? "bg-indigo-600 text-white" : "text-zinc-300 hover:text-white"
      }`}
      aria-pressed={mode === m}
      onClick={() => onMode(m)}
    >
      {label}
    </button>
  );
  return (
    <header className="flex items-center gap-3 border-b border-zinc-800 bg-zinc-900 px-4 py-2" data-testid="header">
      <img src="/logo-fav.png" alt="" className="h-8 w-8" />
      <div className="flex-1 leading-tight">
        <div className="text-sm font-semibold text-white" data-testid="app-title">
          Brisquel{gpuActive ? "" : <span className="font-normal text-amber-400"> CPU only</span>}
        </div>
        <div className="text-xs text-zinc-400">Product Photo Enhancer</div>
      </div>
      <div className="flex rounded-md bg-zinc-800 p-0.5" role="group" aria-label="Mode">
        {modeButton("quick", "Quick")}
        {modeButton("studio", "Studio")}
      </div>
      <button className="btn-ghost" title="Let Claude Code or Claude Desktop process photos with Brisquel" onClick={onAgentSetup}>
        Use with Claude
      </button>
      <button className="btn-ghost" title="About Brisquel" onClick={onAbout}>
        About
      </button>
      <button
        className={`btn-ghost ${gpuActive ? "" : "text-amber-400 hover:text-amber-300"}`}
        title="GPU Diagnostics"
        onClick={onDiagnostics}
      >
        Diagnostics
      </button>
      <button className="btn-ghost" title="Usage statistics, background model, GPU set-up" onClick={onSettings}>
        Settings
      </button>
    </header>
  );
}
