import type { ReactNode } from "react";
import { NumberField } from "./NumberField";
import { Tip } from "./Tip";

/** A labelled slider with its number field; both share one range. */
export function SliderRow(props: {
  label: string;
  tip?: string;
  value: number;
  min: number;
  max: number;
  onChange: (v: number) => void;
  suffix?: string;
  disabled?: boolean;
  after?: ReactNode;
  compact?: boolean;
}) {
  const { label, tip, value, min, max, onChange, suffix = "", disabled = false, after, compact } = props;
  const name = label.replace(/:$/, "");
  return (
    <div className={compact ? "flex items-center gap-2 text-xs text-zinc-300" : "flex flex-col gap-1"}>
      <div className="flex items-center justify-between gap-2 text-xs text-zinc-300">
        <span>
          {tip ? <Tip text={tip}>{label}</Tip> : label}
          {after}
        </span>
        {!compact && <NumberField value={value} min={min} max={max} suffix={suffix} onChange={onChange} disabled={disabled} label={name} />}
      </div>
      <input
        type="range"
        aria-label={name}
        min={min}
        max={max}
        value={value}
        disabled={disabled}
        className="accent-emerald-500 disabled:opacity-50"
        onChange={(e) => {
          const v = Number(e.target.value);
          if (v !== value) onChange(v);
        }}
      />
      {compact && <NumberField value={value} min={min} max={max} suffix={suffix} onChange={onChange} disabled={disabled} label={name} />}
    </div>
  );
}
