// Results of preview, mask and upscale requests arrive in any order. Each request takes a ticket for
// its photo; a result counts only when it is the photo's latest, and is shown only while that photo
// is the one selected.

export interface Ticket {
  path: string;
  generation: number;
}

export interface RequestGate {
  begin(path: string): Ticket;
  isLatest(t: Ticket): boolean;
  /** Latest and still the selected photo. */
  shows(t: Ticket, selectedPath: string | null): boolean;
  /** Forget a photo: its outstanding results no longer count. */
  drop(path: string): void;
  /** How often the photo was forgotten: a change made for an earlier era belongs to a photo no longer listed. */
  era(path: string): number;
}

export function createRequestGate(): RequestGate {
  const latest = new Map<string, number>();
  const eras = new Map<string, number>();
  let counter = 0;
  return {
    begin(path) {
      counter += 1;
      latest.set(path, counter);
      return { path, generation: counter };
    },
    isLatest: (t) => latest.get(t.path) === t.generation,
    shows: (t, selected) => selected === t.path && latest.get(t.path) === t.generation,
    drop(path) {
      latest.delete(path);
      eras.set(path, (eras.get(path) ?? 0) + 1);
    },
    era: (path) => eras.get(path) ?? 0,
  };
}
