import type { ReactNode } from "react";
import { Banner, BannerAction, BannerActions, BannerDescription, BannerTitle, Card, Elevated, cn, fontWeights, typeClass } from "../kit";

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

// Stands above the figures of a page whose agent is connected while the
// service cannot be reached: what is shown is what was read last (held), or
// nothing was read of this account yet; the way on is to check again.
export function UnreachableBanner({ what, held, disabled, onRetry }: { what: string; held: boolean; disabled: boolean; onRetry: () => void }) {
  return (
    <Banner data-banner="unreachable" status="warning" contrast="low" size="compact">
      <BannerTitle>{held ? "暂时连不上服务，下面是上次读到的" + what + "，可能不是最新的。" : "暂时连不上服务，还没能读到" + what + "。"}</BannerTitle>
      <BannerDescription>连接仍然保留，网络或服务恢复后点「重试」即可更新。</BannerDescription>
      <BannerActions>
        <BannerAction variant="primary" disabled={disabled} onClick={onRetry}>
          重试
        </BannerAction>
      </BannerActions>
    </Banner>
  );
}
