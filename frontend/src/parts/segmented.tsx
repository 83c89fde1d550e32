import type { ComponentType } from "react";
import { FluidHoverHighlight, cn, typeClass, useFluidHover, weight } from "../kit";

export interface SegmentOption<K extends string> {
  key: K;
  text: string;
  icon?: ComponentType<{ size?: number; strokeWidth?: number; "aria-hidden"?: boolean }>;
}

// A row of buttons of which one is pressed, with the sliding hover fill behind
// them. The labels never wrap: a group of its own width keeps that width in a
// narrow row and lets its neighbours give way, and a group that fills its row
// shares the row's width out evenly. Choosing the pressed option again does
// nothing unless repick is set (for a switch whose choice also reloads).
export function Segmented<K extends string>({
  label,
  options,
  value,
  disabled = false,
  fill = false,
  repick = false,
  onPick,
  className,
}: {
  label: string;
  options: readonly SegmentOption<K>[];
  value: K | undefined;
  disabled?: boolean;
  fill?: boolean;
  repick?: boolean;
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
      className={cn(
        "relative flex gap-0.5 rounded-[10px] bg-background p-0.5 ring-1 ring-border",
        fill ? "w-full" : "w-fit shrink-0",
        className,
      )}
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
            onClick={() => (repick || !pressed) && onPick(o.key)}
            className={cn(
              "relative flex h-7 items-center justify-center gap-1.5 whitespace-nowrap rounded-lg disabled:opacity-50",
              fill ? "min-w-0 flex-1 px-2 @max-[34rem]/home:px-1" : "shrink-0 px-2.5",
              typeClass("caption"),
              pressed ? "bg-active text-foreground" : "text-muted-foreground hover:text-foreground",
            )}
            style={weight(pressed ? "semibold" : "normal")}
          >
            {Icon && <Icon size={14} strokeWidth={pressed ? 2 : 1.5} aria-hidden />}
            {o.text}
          </button>
        );
      })}
    </div>
  );
}
