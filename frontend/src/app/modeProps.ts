import type { AppSettings } from "../records";
import type { PhotoFile } from "../settings";

export type Mode = "studio" | "quick";

// What the shell hands to Studio Mode and Quick Mode.
export interface ModeProps {
  bgModelId: string;
  files: PhotoFile[];
  // Appends one pending entry per path.
  onFilesSelected: (paths: string[]) => void;
  // Replaces the whole list.
  onFilesChanged: (files: PhotoFile[]) => void;
  savedSettings: AppSettings | null;
  showBrushHint: boolean;
  // Hides the hints of both modes and saves the dismissal.
  onDismissBrushHint: () => void;
}
