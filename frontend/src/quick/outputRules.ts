// Quick Mode's output folder and the files an export of one photo will write into it.

import { fileNameOf, folderOf, stemOf } from "../settings/text";
import { PRESETS } from "../settings/tables";

export function processedBeside(photoPath: string): string {
  return `${folderOf(photoPath)}/processed`;
}

export function processedInside(folder: string): string {
  return `${folder.replace(/\\/g, "/").replace(/\/+$/, "")}/processed`;
}

const EXTENSION: Record<string, string> = { jpeg: "jpg", png: "png", webp: "webp" };

export interface OutputNaming {
  cropPresets?: readonly string[];
  customPreset?: { width: number; height: number } | null;
  exportFormat?: string;
}

/** Names, relative to the output folder, of the files one photo's export writes. */
export function outputNames(photoPath: string, c: OutputNaming): string[] {
  const stem = stemOf(fileNameOf(photoPath)) || "output";
  const ext = EXTENSION[c.exportFormat ?? "jpeg"] ?? "jpg";
  const ids = (c.cropPresets ?? []).filter(
    (id) => id === "image-size" || (id === "custom" ? !!c.customPreset : PRESETS.some((p) => p.id === id)),
  );
  if (ids.length === 0) return [`${stem}_export.${ext}`];
  if (ids.length === 1) return [`${stem}_${ids[0]}.${ext}`];
  return ids.map((id) => `${id}/${stem}.${ext}`);
}

/** Output names written by more than one photo of the list, each with the photos that write it. */
export function outputClashes(photoPaths: readonly string[], c: OutputNaming): { name: string; photos: string[] }[] {
  const byName = new Map<string, string[]>();
  for (const p of photoPaths) {
    for (const name of new Set(outputNames(p, c))) {
      const list = byName.get(name) ?? [];
      list.push(p);
      byName.set(name, list);
    }
  }
  return [...byName].filter(([, photos]) => photos.length > 1).map(([name, photos]) => ({ name, photos }));
}
