import { forwardRef, type HTMLAttributes } from "react";
import { cn } from "./cn";
import { useDensity, useShape } from "./providers";
import { badgeColors, type BadgeColor } from "./theme";

export interface BadgeProps extends HTMLAttributes<HTMLSpanElement> {
  variant?: "solid" | "dot" | "ghost";
  size?: "default" | "compact" | "sm" | "md" | "lg";
  color?: BadgeColor;
}

export const Badge = forwardRef<HTMLSpanElement, BadgeProps>(function Badge(
  { variant = "solid", size, color = "gray", className, style, children, ...rest },
  ref,
) {
  const density = useDensity();
  const shape = useShape().row;
  const compact = size === undefined ? density.size === "compact" : size === "compact" || size === "sm";
  const colour = badgeColors[color];
  const background =
    variant !== "solid" ? undefined : color === "gray" ? "var(--accent)" : `color-mix(in srgb, ${colour} 15%, var(--background))`;
  return (
    <span
      ref={ref}
      data-slot="badge"
      data-variant={variant}
      className={cn(
        "inline-flex min-w-0 max-w-full shrink items-center whitespace-nowrap",
        compact
          ? "h-5 gap-1 px-2 text-[length:var(--fs-caption-compact,11px)] leading-[var(--lh-caption-compact,14px)]"
          : "h-6 gap-1.5 px-2.5 text-[length:var(--fs-caption,12px)] leading-[var(--lh-caption,16px)]",
        variant === "ghost" && "px-0",
        variant === "dot" && "border border-border text-foreground",
        variant === "solid" && "text-foreground",
        shape.item,
        className,
      )}
      style={{ background, ...style }}
      {...rest}
    >
      {variant !== "solid" && (
        <span
          aria-hidden
          className={cn("shrink-0 rounded-full", compact ? "size-1.5" : "size-[7px]")}
          style={{ background: color === "gray" ? "var(--muted-foreground)" : colour }}
        />
      )}
      {/* WebKit leaves the text of a plain span out of the accessibility tree
          when the badge sits in a flex row; an explicit role keeps it readable. */}
      <span role="generic" className="min-w-0 truncate">
        {children}
      </span>
    </span>
  );
});
