export function GpuNotice({
  onDiagnostics,
  onDontShowAgain,
  onClose,
}: {
  onDiagnostics: () => void;
  onDontShowAgain: () => void;
  onClose: () => void;
}) {
  return (
    <div
      className="fixed bottom-4 left-1/2 z-40 flex -translate-x-1/2 items-center gap-3 rounded-lg border border-amber-700/50 bg-zinc-900 px-4 py-2 text-sm text-zinc-200 shadow-xl"
      role="status"
      data-testid="gpu-notice"
    >
      <span>GPU acceleration unavailable — running on CPU.</span>
      <button className="text-indigo-400 underline-offset-2 hover:underline" onClick={onDiagnostics}>
        Diagnostics
      </button>
      <label className="flex items-center gap-1.5 text-xs text-zinc-400">
        <input type="checkbox" onChange={(e) => e.target.checked && onDontShowAgain()} />
        Don't show again
      </label>
      <button className="text-base leading-none text-zinc-400 hover:text-white" aria-label="Close" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
