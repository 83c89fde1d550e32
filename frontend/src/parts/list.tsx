import type { ComponentType, ReactNode } from "react";
import { cn, fontWeights, typeClass } from "../kit";
import { PageCard } from "./cards";

// Text that only assistive technology reads, joining a button to its row.
export function ForName({ name }: { name: string }) {
  return <span className="sr-only">{" · " + name}</span>;
}

// One row of a list card: an icon tile, the name with its badges, a one-line
// summary below, and the row's controls on the right.
export function ListRow({
  icon: Icon,
  name,
  badges,
  summary,
  mono = false,
  children,
  ...rest
}: {
  icon: ComponentType<{ size?: number; strokeWidth?: number; "aria-hidden"?: boolean }>;
  name: ReactNode;
  badges?: ReactNode;
  summary?: ReactNode;
  mono?: boolean;
  children?: ReactNode;
  [data: `data-${string}`]: string | undefined;
}) {
  return (
    <li className="flex items-center gap-3 border-b border-border px-4 py-3 last:border-b-0" {...rest}>
      <span aria-hidden className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-accent text-muted-foreground">
        <Icon size={16} strokeWidth={1.5} aria-hidden />
      </span>
      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
        <div className="flex min-w-0 flex-wrap items-center gap-1.5">
          <span data-part="row-name" className={cn("truncate", typeClass("body"))} style={{ fontVariationSettings: fontWeights.semibold }}>
            {name}
          </span>
          {badges}
        </div>
        {summary !== undefined && (
          <p data-part="row-summary" className={cn("truncate text-muted-foreground", typeClass("caption"), mono && "font-mono")}>
            {summary}
          </p>
        )}
      </div>
      {children && <div className="flex shrink-0 flex-wrap items-center justify-end gap-1">{children}</div>}
    </li>
  );
}

// The list card holding rows.
export function ListCard({ children, label }: { children: ReactNode; label?: string }) {
  return (
    <PageCard>
      <ul aria-label={label} className="flex flex-col">
        {children}
      </ul>
    </PageCard>
  );
}

// The muted line above a page's content.
export function Caption({ children }: { children: ReactNode }) {
  // A page's note is balanced, so no line ends with one character alone.
  return <p className={cn("text-balance text-muted-foreground", typeClass("caption"))}>{children}</p>;
}
