import type { ReactNode } from "react";
import { Card, Elevated, cn, fontWeights, typeClass } from "../kit";

// A page's card for when there is nothing to list yet: a heading, a line of
// text and an optional action.
export function EmptyCard({ heading, text, action }: { heading: string; text: string; action?: ReactNode }) {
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
