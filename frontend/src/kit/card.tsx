import { forwardRef, type HTMLAttributes } from "react";
import { cn } from "./cn";
import { DensityProvider, Elevated, useDensity, useShape, type SizeProp, normalizeSize } from "./providers";
import { fontWeightValues, fontWeights, weight } from "./theme";

export interface CardProps extends HTMLAttributes<HTMLDivElement> {
  size?: SizeProp;
}

export const Card = forwardRef<HTMLDivElement, CardProps>(function Card({ size, className, children, ...rest }, ref) {
  const shape = useShape().row;
  const own = normalizeSize(size);
  const d = useDensity(size);
  const body = (
    <div
      ref={ref}
      data-slot="card"
      data-orientation="card"
      className={cn(
        // Clipped without becoming a scroll container, so a sticky part inside
        // (such as a footer) still follows the page's scrolling.
        "group/card relative z-10 flex min-h-[60px] flex-col overflow-clip",
        d.size === "compact" ? "pb-3" : "pb-4",
        shape.container,
        className,
      )}
      {...rest}
    >
      {children}
    </div>
  );
  return own ? <DensityProvider size={own}>{body}</DensityProvider> : body;
});

export const CardHeader = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement>>(function CardHeader({ className, ...rest }, ref) {
  const d = useDensity();
  return (
    <div
      ref={ref}
      data-slot="card-header"
      className={cn("grid auto-rows-min gap-1", d.size === "compact" ? "px-3 pt-3" : "px-4 pt-4", className)}
      {...rest}
    />
  );
});

export const CardTitle = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement>>(function CardTitle(
  { className, children, style, ...rest },
  ref,
) {
  const d = useDensity();
  const type =
    d.size === "compact"
      ? "text-[length:var(--fs-subtitle-compact,13px)] leading-[var(--lh-subtitle-compact,18px)]"
      : "text-[length:var(--fs-subtitle,14px)] leading-[var(--lh-subtitle,20px)]";
  return (
    <div ref={ref} data-slot="card-title" className={cn("grid min-w-0 text-foreground", type, className)} style={style} {...rest}>
      <span className="col-start-1 row-start-1 truncate" style={{
          fontVariationSettings: style?.fontVariationSettings ?? fontWeights.normal,
          fontWeight: style?.fontWeight ?? fontWeightValues.normal,
        }}>
        {children}
      </span>
      <span aria-hidden className="invisible col-start-1 row-start-1 truncate" style={weight("semibold")}>
        {children}
      </span>
    </div>
  );
});

export const CardDescription = forwardRef<HTMLParagraphElement, HTMLAttributes<HTMLParagraphElement>>(function CardDescription(
  { className, ...rest },
  ref,
) {
  const d = useDensity();
  const type =
    d.size === "compact"
      ? "text-[length:var(--fs-subtitle-compact,13px)] leading-[var(--lh-subtitle-compact,18px)]"
      : "text-[length:var(--fs-subtitle,14px)] leading-[var(--lh-subtitle,20px)]";
  return <p ref={ref} data-slot="card-description" className={cn("text-muted-foreground", type, className)} {...rest} />;
});

export const CardContent = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement>>(function CardContent({ className, ...rest }, ref) {
  const d = useDensity();
  return <div ref={ref} data-slot="card-content" className={cn(d.size === "compact" ? "px-3 pt-2.5" : "px-4 pt-3", className)} {...rest} />;
});

export const CardFooter = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement>>(function CardFooter({ className, ...rest }, ref) {
  const d = useDensity();
  return (
    <div
      ref={ref}
      data-slot="card-footer"
      className={cn("relative z-30 flex flex-wrap items-center gap-1", d.size === "compact" ? "px-3 pt-2.5" : "px-4 pt-3", className)}
      {...rest}
    />
  );
});

// The surface every card of the page stands on: two levels above its parent,
// the second shadow and the shape's container radius. In the dark theme the
// surfaces differ by only a few shades and the shadows' rings are faint, so a
// border-coloured edge keeps a card apart from the sidebar or the page below.
export const CardSurface = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement>>(function CardSurface(
  { className, ...rest },
  ref,
) {
  const shape = useShape().row;
  return <Elevated ref={ref} offset={2} shadowLevel={2} className={cn(shape.container, "ring-1 ring-[color:light-dark(transparent,var(--border))]", className)} {...rest} />;
});
