import type { ModeProps } from "../app/modeProps";

export function QuickMode({ files }: ModeProps) {
  return (
    <div className="flex h-full items-center justify-center text-zinc-500" data-testid="quick-mode">
      Quick Mode · {files.length} photos
    </div>
  );
}
