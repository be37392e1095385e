import { useRef, useState } from "react";
import { commitNumber, fieldWidth } from "./numberRules";

export interface NumberFieldProps {
  value: number;
  min: number;
  max: number;
  onChange: (v: number) => void;
  suffix?: string;
  disabled?: boolean;
  label?: string;
}

/** A small text field for a whole number; commits on leaving or Enter, Escape drops the edit. */
export function NumberField({ value, min, max, onChange, suffix = "", disabled = false, label }: NumberFieldProps) {
  const [pending, setPending] = useState<string | null>(null);
  const dropped = useRef(false);
  const commit = () => {
    if (pending !== null && !dropped.current) {
      const v = commitNumber(pending, value, min, max);
      if (v !== null) onChange(v);
    }
    dropped.current = false;
    setPending(null);
  };
  return (
    <input
      type="text"
      inputMode="numeric"
      aria-label={label}
      disabled={disabled}
      title={disabled ? undefined : `Type a value (${min}–${max})`}
      className="rounded border border-zinc-700 bg-zinc-900 px-1 py-0.5 text-right text-xs tabular-nums text-zinc-100 focus:border-emerald-500 focus:outline-none disabled:opacity-50"
      style={{ width: `${fieldWidth(min, max) + suffix.length + 1}ch` }}
      value={pending ?? `${value}${suffix}`}
      onFocus={(e) => {
        setPending(String(value));
        const el = e.currentTarget;
        // select() would take the focus back if the user has already moved on.
        requestAnimationFrame(() => {
          if (document.activeElement === el) el.select();
        });
      }}
      onChange={(e) => setPending(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") e.currentTarget.blur();
        else if (e.key === "Escape") {
          dropped.current = true;
          e.currentTarget.blur();
        }
      }}
    />
  );
}
