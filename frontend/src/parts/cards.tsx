import type { ReactNode } from "react";
import { Card, Elevated, cn, fontWeights, typeClass } from "../kit";

// A kit card on its raised surface, as the pages use it.
export function PageCard({ className, children, label }: { className?: string; children: ReactNode; label?: string }) {
  return (
    <Elevated offset={1} className="rounded-xl">
      <Card aria-label={label} className={cn("pb-0", className)}>
        {children}
      </Card>
    </Elevated>
  );
}

// The centred card a list page shows while it has nothing to list.
export function EmptyCard({ heading, children }: { heading: string; children?: ReactNode }) {
  return (
    <PageCard className="items-center justify-center gap-1 px-6 py-8 text-center">
      <p className={typeClass("subtitle")} style={{ fontVariationSettings: fontWeights.semibold }}>
        {heading}
      </p>
      {children && <p className={cn("text-muted-foreground", typeClass("caption"))}>{children}</p>}
    </PageCard>
  );
}

// The card a whole page shows while it has nothing to show yet: a heading, a
// line of text and an optional action.
export function EmptyPageCard({ heading, text, action }: { heading: string; text: string; action?: ReactNode }) {
  return (
    <Elevated offset={1} className="rounded-xl">
      <Card data-slot="empty-card" className="items-start gap-2 p-6">
        <h2 className={typeClass("title")} style={{ fontVariationSettings: fontWeights.semibold }}>
          {heading}
        </h2>
        <p className={cn("max-w-[36rem] text-muted-foreground", typeClass("body"))}>{text}</p>
        {action && <div className="pt-2">{action}</div>}
      </Card>
    </Elevated>
  );
}
