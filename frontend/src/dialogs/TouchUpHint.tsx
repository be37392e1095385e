// Shown at the bottom centre of Studio Mode's preview until dismissed.
export function TouchUpHint({ onDismiss }: { onDismiss: () => void }) {
  return (
    <div
      className="pointer-events-auto absolute bottom-4 left-1/2 z-20 flex -translate-x-1/2 items-center gap-3 rounded-full border border-zinc-700 bg-zinc-900/95 px-4 py-1.5 text-xs text-zinc-200 shadow-lg"
      data-testid="touch-up-hint"
    >
      <span>
        Tip: use <strong className="text-white">Erase</strong> / <strong className="text-white">Restore</strong> in the
        top left of the preview to clean up the cutout.
      </span>
      <button className="text-base leading-none text-zinc-400 hover:text-white" aria-label="Dismiss hint" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}
