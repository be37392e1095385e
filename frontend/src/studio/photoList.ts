// Removing an entry from the photo list and where the selection goes.

export interface Removal<T> {
  files: T[];
  selectedIndex: number;
  /** the entry that was shown is gone: the photo now at `selectedIndex` must be shown afresh */
  selectionReplaced: boolean;
  /** no other entry carries the removed path: its per-path state can be dropped */
  pathGone: boolean;
}

export function removeAt<T extends { path: string }>(files: readonly T[], index: number, selectedIndex: number): Removal<T> {
  if (index < 0 || index >= files.length) {
    return { files: [...files], selectedIndex, selectionReplaced: false, pathGone: false };
  }
  const path = files[index]!.path;
  const next = files.filter((_, i) => i !== index);
  let selected = selectedIndex;
  if (next.length === 0) selected = 0;
  else if (index < selectedIndex) selected = selectedIndex - 1;
  else if (selected >= next.length) selected = next.length - 1;
  return {
    files: next,
    selectedIndex: selected,
    selectionReplaced: index === selectedIndex && next.length > 0,
    pathGone: !next.some((f) => f.path === path),
  };
}
