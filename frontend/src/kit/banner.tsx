import {
  createContext,
  forwardRef,
  useContext,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useRef,
  useState,
  type AnchorHTMLAttributes,
  type HTMLAttributes,
  type ReactNode,
} from "react";
import { animate, m as Motion, useMotionValue, useReducedMotion, useTransform } from "motion/react";
import { cn } from "./cn";
import { DensityProvider, normalizeSize, useDensity, useShape, type SizeProp } from "./providers";
import { useIcon, type IconComponent } from "./icons";
import { Button } from "./button";
import { springs, weight } from "./theme";

export type BannerStatus = "default" | "info" | "success" | "warning" | "error";

export interface BannerMotion {
  appearRow?: { duration: number; bounce: number };
  appearBanner?: { duration: number; bounce: number; delay: number };
  fromScale?: number;
  dismissRow?: { duration: number };
  shrinkTo?: number;
}

const defaultMotion: Required<BannerMotion> = {
  appearRow: { duration: springs.moderate.duration * 2, bounce: 0 },
  appearBanner: { duration: springs.slow.duration, bounce: springs.slow.bounce, delay: springs.fast.duration },
  fromScale: 0.4,
  dismissRow: { duration: springs.moderate.exit * 2 },
  shrinkTo: 0.6,
};

const tones: Record<BannerStatus, string> = {
  default: "var(--foreground)",
  info: "var(--info)",
  success: "var(--success)",
  warning: "var(--warning)",
  error: "var(--destructive)",
};

interface BannerCtx {
  compact: boolean;
  setDescribed: (v: boolean) => void;
}
const BannerContext = createContext<BannerCtx>({ compact: false, setDescribed: () => {} });

function StatusGlyph({ status, size }: { status: Exclude<BannerStatus, "default">; size: number }) {
  const mark = { stroke: "var(--background)", strokeWidth: 2.25, strokeLinecap: "round" as const, strokeLinejoin: "round" as const, fill: "none" };
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden data-slot="banner-glyph">
      {status === "warning" ? (
        <path d="M10.3 3.6a2 2 0 0 1 3.4 0l8.4 14.5a2 2 0 0 1-1.7 3H3.6a2 2 0 0 1-1.7-3z" fill="currentColor" />
      ) : (
        <circle cx="12" cy="12" r="10.5" fill="currentColor" />
      )}
      {status === "success" && <path d="M7.5 12.5l3 3 6-6.5" {...mark} />}
      {(status === "warning" || status === "error") && (
        <>
          <path d={status === "warning" ? "M12 9v4.5" : "M12 7.5v5.5"} {...mark} />
          <path d={status === "warning" ? "M12 17.25h.01" : "M12 16.5h.01"} {...mark} />
        </>
      )}
      {status === "info" && (
        <>
          <path d="M12 11v5.5" {...mark} />
          <path d="M12 7.5h.01" {...mark} />
        </>
      )}
    </svg>
  );
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function visible(el: HTMLElement): boolean {
  return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
}

// Moves focus out of a closing banner: to the next focusable element after it,
// else the nearest one before it.
export function handOffFocus(banner: HTMLElement): void {
  if (!banner.contains(document.activeElement)) return;
  const all = [...document.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !banner.contains(el) && visible(el) && el.tabIndex >= 0,
  );
  const after = all.find((el) => banner.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
  const before = [...all].reverse().find((el) => banner.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING);
  (after ?? before)?.focus({ preventScroll: true });
}

export interface BannerProps extends Omit<HTMLAttributes<HTMLDivElement>, "role"> {
  status?: BannerStatus;
  contrast?: "low" | "high";
  variant?: "inline" | "fixed";
  icon?: IconComponent;
  dismissible?: boolean;
  onDismiss?: () => void;
  dismissLabel?: string;
  open?: boolean;
  size?: SizeProp;
  motion?: BannerMotion;
  role?: string;
}

export const Banner = forwardRef<HTMLDivElement, BannerProps>(function Banner(
  {
    status = "default",
    contrast = "low",
    variant = "inline",
    icon: IconProp,
    dismissible = false,
    onDismiss,
    dismissLabel = "Dismiss",
    open: openProp,
    size,
    motion: motionProp,
    role,
    className,
    style,
    children,
    ...rest
  },
  ref,
) {
  const m = { ...defaultMotion, ...(motionProp ?? {}) };
  const [ownOpen, setOwnOpen] = useState(true);
  const open = openProp ?? ownOpen;
  const [rendered, setRendered] = useState(open);
  const [described, setDescribed] = useState(false);
  const reduced = useReducedMotion();
  const shape = useShape().row;
  const own = normalizeSize(size);
  const d = useDensity(size);
  const compact = d.size === "compact";
  const InfoIcon = useIcon("info");
  const XIcon = useIcon("x");

  const wrapper = useRef<HTMLDivElement>(null);
  const bannerEl = useRef<HTMLDivElement>(null);
  useImperativeHandle(ref, () => bannerEl.current!);
  const firstOpen = useRef(open);
  const row = useMotionValue(open ? 1 : 0);
  const opacity = useMotionValue(open ? 1 : 0);
  const scale = useMotionValue(1);
  const [gap, setGap] = useState(0);
  const rows = useTransform(row, (p) => `${p}fr`);
  const marginBottom = useTransform(row, (p) => (p - 1) * gap);
  const y = useTransform(row, (p) => `${(p - 1) * 100}%`);
  const pointerEvents = useTransform(opacity, (o) => (o > 0.5 ? "auto" : "none"));
  const overflow = useTransform(row, (p) => (p < 1 ? "hidden" : "visible"));

  if (open && !rendered) setRendered(true);

  // A closed banner takes no space in a column, gap included.
  useLayoutEffect(() => {
    const parent = wrapper.current?.parentElement;
    if (!parent) return;
    const cs = getComputedStyle(parent);
    const column = cs.display.includes("flex") && cs.flexDirection.startsWith("column");
    setGap(column && parent.children.length > 1 ? parseFloat(cs.rowGap) || 0 : 0);
  }, [rendered]);

  useEffect(() => {
    if (!rendered) return;
    const controls: { stop: () => void }[] = [];
    if (open) {
      if (firstOpen.current) {
        // Open at first render: shown at once.
        firstOpen.current = false;
        row.set(1);
        opacity.set(1);
        scale.set(1);
        return;
      }
      if (reduced) {
        row.set(1);
        scale.set(1);
        controls.push(animate(opacity, 1, { type: "spring", duration: springs.fast.duration, bounce: 0 }));
      } else if (variant === "fixed") {
        controls.push(animate(row, 1, { type: "spring", ...m.appearRow }));
        const unsub = row.on("change", (p) => opacity.set(p));
        controls.push({ stop: unsub });
      } else {
        scale.set(m.fromScale);
        opacity.set(0);
        controls.push(animate(row, 1, { type: "spring", ...m.appearRow }));
        controls.push(animate(opacity, 1, { type: "spring", duration: m.appearBanner.duration, bounce: m.appearBanner.bounce, delay: m.appearBanner.delay }));
        controls.push(animate(scale, 1, { type: "spring", duration: m.appearBanner.duration, bounce: m.appearBanner.bounce, delay: m.appearBanner.delay }));
      }
    } else {
      firstOpen.current = false;
      if (bannerEl.current) handOffFocus(bannerEl.current);
      const done = () => setRendered(false);
      if (reduced) {
        const c = animate(opacity, 0, { duration: springs.fast.exit });
        c.then(done);
        controls.push(c);
      } else {
        const shrinkTo = m.shrinkTo;
        const unsub = row.on("change", (p) => {
          opacity.set(p >= shrinkTo ? 1 : p / shrinkTo);
          if (variant !== "fixed") scale.set(Math.max(shrinkTo, p));
        });
        const c = animate(row, 0, { duration: m.dismissRow.duration, ease: "easeInOut" });
        c.then(done);
        controls.push(c, { stop: unsub });
      }
    }
    return () => controls.forEach((c) => c.stop());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, rendered]);

  if (!rendered) return null;

  const tone = tones[status];
  const fillVar =
    contrast === "low" ? "var(--hover)" : `color-mix(in srgb, ${tone} ${status === "default" ? 8 : 12}%, transparent)`;
  const iconSize = compact ? 16 : 20;
  const glyph = IconProp ? (
    <IconProp size={iconSize} strokeWidth={1.5} />
  ) : status === "default" ? (
    <InfoIcon size={iconSize} strokeWidth={1.5} />
  ) : (
    <StatusGlyph status={status} size={iconSize} />
  );

  const dismiss = () => {
    onDismiss?.();
    if (openProp === undefined) setOwnOpen(false);
  };

  const banner = (
    <Motion.div
      ref={bannerEl}
      data-slot="banner"
      data-status={status}
      data-contrast={contrast}
      data-variant={variant}
      data-described={described ? "" : undefined}
      role={role ?? (status === "error" || status === "warning" ? "alert" : "status")}
      className={cn(
        "group/banner grid w-full grid-cols-[auto_1fr_auto_auto] items-center text-foreground data-[described]:items-start",
        compact ? "p-3" : "p-4",
        variant === "fixed" ? "sticky top-0 z-[var(--z-sticky)] rounded-none bg-background" : shape.container,
        className,
      )}
      style={{
        ["--banner-tone" as string]: tone,
        ["--banner-fill" as string]: fillVar,
        backgroundImage: "linear-gradient(var(--banner-fill), var(--banner-fill))",
        opacity,
        scale: variant === "fixed" ? 1 : scale,
        y: variant === "fixed" ? y : 0,
        transformOrigin: "top",
        pointerEvents,
        ...(style as object),
      }}
      {...(rest as object)}
    >
      <span
        data-slot="banner-icon"
        className={cn("col-start-1 row-start-1 flex items-center text-[var(--banner-tone)]", compact ? "mr-2.5 h-[18px]" : "mr-3 h-5")}
      >
        {glyph}
      </span>
      {children}
      {dismissible && (
        <button
          type="button"
          data-slot="banner-dismiss"
          aria-label={dismissLabel}
          onClick={dismiss}
          className={cn(
            "col-start-4 row-start-1 inline-flex size-7 items-center justify-center text-muted-foreground transition-colors duration-[80ms] hover:bg-hover hover:text-foreground",
            compact ? "-my-[5px] ml-1.5" : "-my-1 ml-2",
            "-mr-1.5",
            shape.button,
          )}
        >
          <XIcon size={compact ? 13 : 15} strokeWidth={1.5} />
        </button>
      )}
    </Motion.div>
  );

  return (
    <Motion.div
      ref={wrapper}
      data-slot="banner-row"
      className="grid w-full"
      style={{ gridTemplateRows: rows, marginBottom, overflow }}
    >
      <div className="@container/banner min-h-0">
        <BannerContext.Provider value={{ compact, setDescribed }}>
          {own ? <DensityProvider size={own}>{banner}</DensityProvider> : banner}
        </BannerContext.Provider>
      </div>
    </Motion.div>
  );
});

export function BannerTitle({ className, style, ...rest }: HTMLAttributes<HTMLDivElement>) {
  const { compact } = useContext(BannerContext);
  return (
    <div
      data-slot="banner-title"
      className={cn(
        "col-start-2 row-start-1 min-w-0",
        compact
          ? "text-[length:var(--fs-subtitle-compact,13px)] leading-[var(--lh-subtitle-compact,18px)]"
          : "text-[length:var(--fs-subtitle,14px)] leading-[var(--lh-subtitle,20px)]",
        className,
      )}
      style={{ ...weight("semibold"), ...style }}
      {...rest}
    />
  );
}

export function BannerDescription({ className, style, ...rest }: HTMLAttributes<HTMLDivElement>) {
  const { compact, setDescribed } = useContext(BannerContext);
  useLayoutEffect(() => {
    setDescribed(true);
    return () => setDescribed(false);
  }, [setDescribed]);
  return (
    <div
      data-slot="banner-description"
      className={cn(
        "col-start-2 row-start-2 mt-0.5 min-w-0",
        compact
          ? "text-[length:var(--fs-subtitle-compact,13px)] leading-[var(--lh-subtitle-compact,18px)]"
          : "text-[length:var(--fs-subtitle,14px)] leading-[var(--lh-subtitle,20px)]",
        className,
      )}
      style={{ ...weight("normal"), ...style }}
      {...rest}
    />
  );
}

export function BannerActions({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  const { compact } = useContext(BannerContext);
  return (
    <div
      data-slot="banner-actions"
      className={cn(
        "col-start-3 row-start-1 flex flex-wrap items-center gap-2",
        compact ? "-my-[5px] ml-2.5" : "-my-1 ml-3",
        // Described or narrow: the actions move under the text.
        compact
          ? "group-data-[described]/banner:col-start-2 group-data-[described]/banner:row-start-3 group-data-[described]/banner:my-0 group-data-[described]/banner:mt-1.5 group-data-[described]/banner:ml-0 @max-[384px]/banner:col-start-2 @max-[384px]/banner:row-start-3 @max-[384px]/banner:my-0 @max-[384px]/banner:mt-1.5 @max-[384px]/banner:ml-0"
          : "group-data-[described]/banner:col-start-2 group-data-[described]/banner:row-start-3 group-data-[described]/banner:my-0 group-data-[described]/banner:mt-2 group-data-[described]/banner:ml-0 @max-[384px]/banner:col-start-2 @max-[384px]/banner:row-start-3 @max-[384px]/banner:my-0 @max-[384px]/banner:mt-2 @max-[384px]/banner:ml-0",
        className,
      )}
      {...rest}
    />
  );
}

const actionOrder = {
  ghost: "order-1 group-data-[described]/banner:order-3 @max-[384px]/banner:order-3",
  secondary: "order-2",
  primary: "order-3 group-data-[described]/banner:order-1 @max-[384px]/banner:order-1",
};

export interface BannerActionProps extends Omit<AnchorHTMLAttributes<HTMLAnchorElement>, "onClick"> {
  variant?: "secondary" | "primary" | "ghost";
  href?: string;
  external?: boolean;
  onClick?: () => void;
  disabled?: boolean;
  children?: ReactNode;
}

export function BannerAction({ variant = "secondary", href, external, onClick, disabled, className, children, ...rest }: BannerActionProps) {
  const classes = cn(actionOrder[variant], variant === "ghost" && "text-foreground", className);
  if (href) {
    return (
      <Button
        variant={variant}
        size="compact"
        className={classes}
        render={<a href={href} {...(external ? { target: "_blank", rel: "noopener noreferrer" } : {})} {...rest} />}
      >
        {children}
      </Button>
    );
  }
  return (
    <Button variant={variant} size="compact" className={classes} onClick={onClick} disabled={disabled}>
      {children}
    </Button>
  );
}
