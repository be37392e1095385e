import type { PhotoEntry, PhotoStore } from "../photos/photoStore";
import type { AppSettings } from "../records";

export type Mode = "studio" | "quick";

// What the shell hands to Studio Mode and Quick Mode.
export interface ModeProps {
  /** the background model of both modes */
  bgModelId: string;
  onBgModelChange: (id: string) => void;
  /** the shared list and its one-entry operations */
  photos: PhotoStore;
  files: readonly PhotoEntry[];
  savedSettings: AppSettings | null;
  showBrushHint: boolean;
  // Hides the hints of both modes and saves the dismissal.
  onDismissBrushHint: () => void;
}
