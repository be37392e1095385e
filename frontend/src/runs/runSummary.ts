// What a run over photos tells the user at its end: how many photos were done, failed and not done, whether it was
// cancelled, and each failure's reason in one short line.

import { errorText } from "../bridge";

export interface RunCounts {
  done: number;
  failed: number;
  notDone: number;
  cancelled: boolean;
  /** photos done with white-background warnings */
  warned?: number;
  /** photos passed over because their files were already there */
  skipped?: number;
}

/** "Done! 3 photos exported." when all went well; otherwise the three counts, headed by what happened. */
export function runSummaryText(verb: "exported" | "processed", c: RunCounts): string {
  const photos = (n: number) => `${n} ${n === 1 ? "photo" : "photos"}`;
  const warned = c.warned ? ` ${photos(c.warned)} with white-background warnings.` : "";
  const skipped = c.skipped ? ` ${photos(c.skipped)} skipped, already ${verb}.` : "";
  if (!c.cancelled && c.failed === 0 && c.notDone === 0) return `Done! ${photos(c.done)} ${verb}.${skipped}${warned}`;
  const head = c.cancelled ? "Cancelled." : "Finished.";
  return `${head} ${photos(c.done)} ${verb}, ${c.failed} failed, ${c.notDone} not done.${skipped}${warned}`;
}

/** A failure's reason for a tile: the first line of the error, at most 160 characters. */
export function reasonOf(error: unknown): string {
  const line = (errorText(error).split("\n")[0] ?? "").trim();
  return line.length > 160 ? `${line.slice(0, 159)}…` : line || "Failed";
}

/** The white-background check for people: "Background may not pass: 84.5 % white, needs 95 %". */
export function whiteCheckText(c: { passed: boolean; whitePercent: number | null; presetId?: string }): string {
  const pct = c.whitePercent === null ? null : `${(Math.round(c.whitePercent * 10) / 10).toFixed(1)} % white`;
  if (c.passed) return pct ? `White background: ${pct}` : "White background";
  return pct ? `Background may not pass: ${pct}, needs 95 %` : "Background may not pass: needs 95 % white";
}
