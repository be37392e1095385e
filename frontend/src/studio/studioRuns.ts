// Studio Mode's runs over the photo list: each photo's step is a plain function of an injected back end.

import type { Invoke } from "../bridge";
import type { ExportResult } from "../records";
import type { EditConfig } from "../settings";
import type { PhotoStep } from "../runs/photoRun";
import { layersFromResult, type PreviewLayers } from "./layers";

export interface Processed {
  layers: PreviewLayers;
  /** the configuration the preview was made with */
  config: EditConfig;
}

/** Process All's step: a preview with background removal, made with the photo's configuration at its turn; the back
 * end prepares the next photo meanwhile. */
export const processStep =
  (call: Invoke, configOf: (path: string) => EditConfig): PhotoStep<Processed> =>
  async (photo, _cancelled, next) => {
    const config = configOf(photo.path);
    const ahead = next ? { nextImagePath: next.path, nextSourceRotation: configOf(next.path).sourceRotation } : {};
    const r = await call("process_single_preview", { imagePath: photo.path, config, forceBgRemoval: true, ...ahead });
    return { layers: layersFromResult(r), config };
  };

/** Export All's step: the photo's files in the chosen folder; the back end prepares the next photo meanwhile. */
export const exportStep =
  (call: Invoke, configOf: (path: string) => EditConfig, outputDir: string, afterExport: (path: string) => void): PhotoStep<ExportResult> =>
  async (photo, _cancelled, next) => {
    const config = configOf(photo.path);
    const ahead = next ? { nextImagePath: next.path, nextSourceRotation: configOf(next.path).sourceRotation } : {};
    try {
      return await call("export_single", { imagePath: photo.path, config, outputDir, ...ahead });
    } finally {
      afterExport(photo.path);
    }
  };
