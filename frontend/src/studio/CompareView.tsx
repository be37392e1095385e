import { useRef, useState } from "react";

/** Before/after slider over the unedited photo and the composed preview. */
export function CompareView({ before, after, loading }: { before: string | null; after: string | null; loading: boolean }) {
  const [pos, setPos] = useState(50);
  const held = useRef(false);
  const box = useRef<HTMLDivElement>(null);
  const afterSrc = after ?? before;
  const move = (clientX: number) => {
    const b = box.current?.getBoundingClientRect();
    if (!b || b.width <= 0) return;
    setPos(Math.min(100, Math.max(0, ((clientX - b.left) / b.width) * 100)));
  };
  if (!before || !afterSrc) {
    return (
      <div className="flex h-full items-center justify-center text-sm text-zinc-500" data-testid="compare-view">
        {loading ? <span className="h-8 w-8 animate-spin rounded-full border-4 border-zinc-500 border-t-emerald-400" /> : "Select an image to preview"}
      </div>
    );
  }
  return (
    <div
      ref={box}
      data-testid="compare-view"
      className="relative h-full w-full select-none overflow-hidden bg-zinc-950"
      onPointerDown={(e) => {
        held.current = true;
        e.currentTarget.setPointerCapture(e.pointerId);
        move(e.clientX);
      }}
      onPointerMove={(e) => held.current && move(e.clientX)}
      onPointerUp={() => {
        held.current = false;
      }}
    >
      <img src={afterSrc} alt="After" className="absolute inset-0 h-full w-full object-contain" draggable={false} />
      <img src={before} alt="Before" className="absolute inset-0 h-full w-full object-contain" style={{ clipPath: `inset(0 ${100 - pos}% 0 0)` }} draggable={false} />
      <div className="absolute bottom-0 top-0 w-0.5 bg-white/80" data-testid="compare-divider" style={{ left: `${pos}%` }}>
        <div className="absolute left-1/2 top-1/2 h-8 w-8 -translate-x-1/2 -translate-y-1/2 rounded-full border-2 border-white bg-zinc-900/80" />
      </div>
      <span className="absolute left-3 top-3 rounded bg-black/60 px-2 py-0.5 text-xs text-zinc-200">Before</span>
      <span className="absolute right-3 top-3 rounded bg-black/60 px-2 py-0.5 text-xs text-zinc-200">After</span>
      {loading && (
        <div className="absolute inset-0 flex items-center justify-center bg-black/30">
          <span className="h-8 w-8 animate-spin rounded-full border-4 border-zinc-500 border-t-emerald-400" />
        </div>
      )}
    </div>
  );
}
