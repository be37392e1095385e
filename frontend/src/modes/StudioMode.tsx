import type { ModeProps } from "../app/modeProps";

export function StudioMode({ files }: ModeProps) {
  return (
    <div className="flex h-full items-center justify-center text-zinc-500" data-testid="studio-mode">
      Studio Mode · {files.length} photos
    </div>
  );
}
