import { invoke, type Invoke } from "../bridge";

const GB = 1073741824;

/** The low-memory text when less than 20 % is available, else null. */
export function lowMemoryText(total: number, available: number, percent: number): string | null {
  if (!(percent < 20)) return null;
  return `Low memory: ${(available / GB).toFixed(1)} GB free of ${(total / GB).toFixed(1)} GB (${Math.round(percent)}%). Remove some images to continue.`;
}

/** Checks free memory; resolves to the message that blocks the action, or null to go on. */
export async function memoryGuard(call: Invoke = invoke): Promise<string | null> {
  let r: unknown;
  try {
    r = await call("check_memory");
  } catch {
    return null;
  }
  if (!Array.isArray(r) || r.length < 3) return null;
  const [total, available, percent] = r.map(Number) as [number, number, number];
  return lowMemoryText(total, available, percent);
}
