import type { Rgb } from "../records";

function channel(v: number): string {
  const c = Math.min(255, Math.max(0, Math.round(Number.isFinite(v) ? v : 0)));
  return c.toString(16).padStart(2, "0");
}

export function toHex(rgb: Rgb): string {
  return `#${channel(rgb[0])}${channel(rgb[1])}${channel(rgb[2])}`;
}

// Three hexadecimal pairs after an optional "#"; null when the text is not one.
export function fromHex(hex: string): Rgb | null {
  const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex.trim());
  if (!m) return null;
  return [parseInt(m[1] as string, 16), parseInt(m[2] as string, 16), parseInt(m[3] as string, 16)];
}

// Paths are split at "/" only: on Linux a backslash is part of a name.
export function folderOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

export function fileNameOf(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

// A leading dot starts a hidden name, not an extension.
export function stemOf(name: string): string {
  const i = name.lastIndexOf(".");
  return i > 0 ? name.slice(0, i) : name;
}

// "~1m 30s remaining"; under five seconds "< 5s remaining".
export function secondsLeftText(secs: number): string {
  if (secs < 5) return "< 5s remaining";
  if (secs < 60) return `~${Math.round(secs)}s remaining`;
  const whole = Math.round(secs);
  const m = Math.floor(whole / 60);
  const s = whole % 60;
  return s === 0 ? `~${m}m remaining` : `~${m}m ${s}s remaining`;
}

// A download size given in MB: "900 MB", "1.3 GB".
export function downloadSizeText(mb: number): string {
  return mb < 1024 ? `${mb} MB` : `${(mb / 1024).toFixed(1)} GB`;
}

export function bytesToMb(bytes: number): number {
  return Math.round(bytes / 1048576);
}

// " (12 / 115 MB)" when both counts are known.
export function byteCountsText(downloaded: number | null | undefined, total: number | null | undefined): string {
  if (typeof downloaded !== "number" || typeof total !== "number") return "";
  return ` (${bytesToMb(downloaded)} / ${bytesToMb(total)} MB)`;
}

// A percentage as the user reads it: a whole number from 0 to 100.
export function wholePercent(p: number | null | undefined): number {
  return typeof p === "number" && Number.isFinite(p) ? Math.min(100, Math.max(0, Math.round(p))) : 0;
}
