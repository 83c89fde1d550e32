import { cloneElement, forwardRef, isValidElement, type ButtonHTMLAttributes, type ReactElement, type ReactNode } from "react";
import { cva } from "class-variance-authority";
import { cn } from "./cn";
import { useDensity, useShape } from "./providers";
import type { IconComponent } from "./icons";

export type ButtonVariant = "primary" | "secondary" | "tertiary" | "ghost" | "destructive";
export type ButtonSize = "default" | "compact" | "icon" | "icon-compact" | "sm" | "md" | "lg" | "icon-sm" | "icon-lg";
type CanonicalSize = "default" | "compact" | "icon" | "icon-compact";

export function canonicalButtonSize(size: ButtonSize | undefined, density: "default" | "compact"): CanonicalSize {
  switch (size) {
    case "sm":
    case "compact":
      return "compact";
    case "md":
    case "lg":
    case "default":
      return "default";
    case "icon-sm":
    case "icon-compact":
      return "icon-compact";
    case "icon-lg":
    case "icon":
      return "icon";
    default:
      return density === "compact" ? "compact" : "default";
  }
}

const root = cva(
  "group/button relative isolate inline-flex shrink-0 select-none items-center justify-center whitespace-nowrap " +
    "disabled:pointer-events-none aria-busy:pointer-events-none",
  {
    variants: {
      variant: {
        primary: "text-background",
        secondary: "text-foreground",
        tertiary: "text-foreground",
        ghost: "text-muted-foreground hover:text-foreground",
        destructive: "text-[var(--destructive-action)]",
      },
      size: {
        default: "h-9 gap-1.5 px-4 text-[length:var(--fs-body,13px)] leading-[var(--lh-body,20px)]",
        compact: "h-7 gap-1 px-3 text-[length:var(--fs-body-compact,12px)] leading-[var(--lh-body-compact,18px)]",
        icon: "size-9",
        "icon-compact": "size-7",
      },
      dim: { true: "opacity-50", false: "" },
    },
  },
);

// The fill layer's look: at rest, on hover and pressed, and held. Classes are
// written out in full so the stylesheet compiler can find them.
const fill: Record<ButtonVariant, { rest: string; live: string; held: string }> = {
  primary: {
    rest: "bg-foreground shadow-[0_0_0_1px_var(--foreground)]",
    live:
      "group-hover/button:bg-[color-mix(in_oklab,var(--foreground)_90%,var(--background))] " +
      "group-active/button:bg-[color-mix(in_oklab,var(--foreground)_80%,var(--background))] group-active/button:shadow-none",
    held: "bg-[color-mix(in_oklab,var(--foreground)_80%,var(--background))]",
  },
  secondary: {
    rest: "bg-tint shadow-[0_0_0_1px_var(--tint)]",
    live: "group-hover/button:bg-tint-hover group-active/button:bg-tint group-active/button:shadow-none",
    held: "bg-tint",
  },
  tertiary: {
    rest: "bg-transparent shadow-[0_0_0_1px_var(--border)]",
    live: "group-hover/button:bg-hover group-active/button:bg-active group-active/button:shadow-[inset_0_0_0_1px_var(--border)]",
    held: "bg-active shadow-[0_0_0_1px_var(--border)]",
  },
  ghost: {
    rest: "bg-transparent shadow-[0_0_0_1px_transparent]",
    live:
      "group-hover/button:bg-hover group-hover/button:shadow-[0_0_0_1px_var(--hover)] " +
      "group-active/button:bg-active group-active/button:shadow-none",
    held: "bg-active shadow-[0_0_0_1px_var(--active)]",
  },
  destructive: {
    rest:
      "bg-[color-mix(in_oklab,var(--destructive-fill)_15%,transparent)] " +
      "shadow-[0_0_0_1px_color-mix(in_oklab,var(--destructive-fill)_15%,transparent)]",
    live:
      "group-hover/button:bg-[color-mix(in_oklab,var(--destructive-fill)_25%,transparent)] " +
      "group-active/button:bg-[color-mix(in_oklab,var(--destructive-fill)_15%,transparent)] group-active/button:shadow-none",
    held: "bg-[color-mix(in_oklab,var(--destructive-fill)_25%,transparent)]",
  },
};

// The spinner turns in eight steps of 45 degrees, four a second, rather than
// smoothly: every change of the page is a new frame of the whole window, and
// on a machine that draws on the CPU a smooth turn would cost a core.
export function Spinner({ size = 16, className }: { size?: number; className?: string }) {
  return (
    <svg
      data-slot="spinner"
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      aria-hidden
      className={cn("animate-[spinner-turn_2s_steps(8)_infinite] motion-reduce:[animation-duration:4s]", className)}
    >
      <circle
        cx="8"
        cy="8"
        r="6.25"
        stroke="currentColor"
        strokeWidth="1.5"
        strokeLinecap="round"
        pathLength={100}
        strokeDasharray="30 70"
        transform="rotate(-90 8 8)"
      />
    </svg>
  );
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  loading?: boolean;
  leadingIcon?: IconComponent;
  trailingIcon?: IconComponent;
  active?: boolean;
  asChild?: boolean;
  render?: ReactElement;
}

const ICON_STROKE = "[&_svg]:[stroke-width:1.5] group-hover/button:[&_svg]:[stroke-width:2]";

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  {
    variant = "primary",
    size,
    loading = false,
    leadingIcon: Leading,
    trailingIcon: Trailing,
    active = false,
    disabled = false,
    asChild,
    render,
    className,
    children,
    type,
    ...rest
  },
  ref,
) {
  const density = useDensity();
  const shape = useShape().row;
  const s = canonicalButtonSize(size, density.size);
  const iconOnly = s === "icon" || s === "icon-compact";
  const iconSize = s === "default" || s === "icon" ? 16 : 14;
  const expanded = rest["aria-expanded"] === true || rest["aria-expanded"] === "true";
  const held = active || (expanded && rest["aria-haspopup"] !== "dialog");
  const isDisabled = disabled || loading;
  const f = fill[variant];

  const host = render ?? (asChild && isValidElement(children) ? (children as ReactElement<{ children?: ReactNode }>) : null);
  const label: ReactNode = render || !host ? children : (host.props as { children?: ReactNode }).children;

  const content = iconOnly ? (
    <span className={cn("inline-flex items-center justify-center", ICON_STROKE)}>{label}</span>
  ) : (
    <>
      {Leading && <Leading size={iconSize} strokeWidth={1.5} className="shrink-0" />}
      <span className="[text-box:trim-both_cap_alphabetic]">{label}</span>
      {Trailing && <Trailing size={iconSize} strokeWidth={1.5} className="shrink-0" />}
    </>
  );

  const inner = (
    <>
      <span
        aria-hidden
        data-slot="button-fill"
        className={cn(
          "pointer-events-none absolute inset-px -z-10",
          shape.button,
          "[transition:box-shadow_180ms_cubic-bezier(0.23,1,0.32,1),background-color_80ms_ease] group-active/button:[transition-duration:80ms]",
          f.rest,
          !loading && f.live,
          held && !loading && f.held,
        )}
      />
      {/* Hidden by opacity rather than visibility: a hidden label would also
          leave the busy button without a name for screen readers. */}
      <span className={cn("inline-flex items-center", !iconOnly && (s === "default" ? "gap-1.5" : "gap-1"), ICON_STROKE, loading && "opacity-0")}>
        {content}
      </span>
      {loading && (
        <span className="absolute inset-0 flex items-center justify-center">
          <Spinner size={iconSize} />
        </span>
      )}
    </>
  );

  const classes = cn(
    // A button that waits with its label showing (aria-busy) is not dimmed
    // either: it is not refused, it is at work.
    root({ variant, size: s, dim: disabled && !loading && !(rest["aria-busy"] === true || rest["aria-busy"] === "true") }),
    shape.button,
    !iconOnly && Leading && (s === "default" ? "pl-3" : "pl-2"),
    !iconOnly && Trailing && (s === "default" ? "pr-3" : "pr-2"),
    className,
  );
  const common = {
    ...rest,
    ref,
    className: classes,
    "data-slot": "button",
    "data-variant": variant,
    "data-held": held ? "" : undefined,
    // A caller's own aria-busy (a button that waits with its label) holds.
    "aria-busy": loading || rest["aria-busy"] || undefined,
  };
  if (host) {
    return cloneElement(host, { ...common, "aria-disabled": isDisabled || undefined, children: inner } as never);
  }
  return (
    <button type={type ?? "button"} disabled={isDisabled} {...common}>
      {inner}
    </button>
  );
});
