import type { ComponentType } from "react";
import { FluidHoverHighlight, cn, fontWeights, typeClass, useFluidHover } from "../kit";

export interface SegmentOption<K extends string> {
  key: K;
  text: string;
  icon?: ComponentType<{ size?: number; strokeWidth?: number; "aria-hidden"?: boolean }>;
}

// A row of buttons of which one is pressed, with the sliding hover fill behind
// them. Choosing the pressed option again does nothing.
export function Segmented<K extends string>({
  label,
  options,
  value,
  disabled = false,
  onPick,
  className,
}: {
  label: string;
  options: readonly SegmentOption<K>[];
  value: K;
  disabled?: boolean;
  onPick: (key: K) => void;
  className?: string;
}) {
  const hover = useFluidHover({ axis: "x" });
  return (
    <div
      role="group"
      aria-label={label}
      ref={hover.containerRef}
      {...hover.handlers}
      className={cn("relative flex w-fit gap-0.5 rounded-[10px] bg-background p-0.5 ring-1 ring-border", className)}
    >
      <FluidHoverHighlight hover={hover} className="rounded-lg" />
      {options.map((o, i) => {
        const pressed = o.key === value;
        const Icon = o.icon;
        return (
          <button
            key={o.key}
            ref={(el) => hover.registerItem(i, el)}
            type="button"
            aria-pressed={pressed}
            disabled={disabled}
            onClick={() => !pressed && onPick(o.key)}
            className={cn(
              "relative flex h-7 items-center gap-1.5 whitespace-nowrap rounded-lg px-2.5 disabled:opacity-50",
              typeClass("caption"),
              pressed ? "bg-active text-foreground" : "text-muted-foreground hover:text-foreground",
            )}
            style={{ fontVariationSettings: pressed ? fontWeights.semibold : fontWeights.normal }}
          >
            {Icon && <Icon size={14} strokeWidth={pressed ? 2 : 1.5} aria-hidden />}
            {o.text}
          </button>
        );
      })}
    </div>
  );
}
