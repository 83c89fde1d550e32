import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { Card, Elevated, Tooltip, TooltipProvider, cn, fontWeights, typeClass } from "../kit";
import type { UsageHeatmapDay } from "../contracts";
import { compactCount } from "../home/derive";
import { buildHeatMap, type HeatCell } from "./derive";

// One week column is a 10 px cell and a 3 px gap wide.
const CELL_PX = 10;
const GAP_PX = 3;
const STEP_PX = CELL_PX + GAP_PX;

const LEVEL_CLASS = [
  "bg-surface-3 shadow-[inset_0_0_0_1px_color-mix(in_srgb,var(--border)_60%,transparent)]",
  "bg-primary/25",
  "bg-primary/50",
  "bg-primary/75",
  "bg-primary",
] as const;

export function cellTip(c: HeatCell): string {
  return c.requests > 0
    ? c.date + " · " + c.requests + " 次请求 · " + compactCount(c.tokens) + " tokens · ¥" + c.costCny
    : c.date + " · 暂无调用";
}

// Where a key moves the focus from cell `i` of `count`, or null for a key
// the grid leaves alone. Cells are numbered column by column.
export function moveIndex(key: string, i: number, count: number): number | null {
  const step: Record<string, number> = { ArrowRight: 7, ArrowLeft: -7, ArrowDown: 1, ArrowUp: -1 };
  let next: number;
  if (key in step) next = i + step[key];
  else if (key === "Home") next = 0;
  else if (key === "End") next = count - 1;
  else return null;
  return Math.min(Math.max(next, 0), count - 1);
}

export function HeatMapCard({ days }: { days: UsageHeatmapDay[] | undefined }) {
  // Rebuilt only when the list of days changes, not with every state object.
  const map = useMemo(() => buildHeatMap(days), [days]);
  const width = map.weeks.length * STEP_PX - GAP_PX;
  // In a card narrower than the year the recent weeks are what is shown, also
  // after the window is resized, until the user scrolls back in time.
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    el.scrollLeft = el.scrollWidth;
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => {
      if (pinned.current) el.scrollLeft = el.scrollWidth;
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  const onScroll = () => {
    const el = scroller.current;
    if (el) pinned.current = el.scrollLeft + el.clientWidth >= el.scrollWidth - 1;
  };
  return (
    <Elevated offset={1} className="rounded-xl">
      <Card>
        <section role="region" aria-label="年度活跃度热力图" className="flex flex-col gap-3 px-4 pt-4">
          <div className="flex flex-wrap items-center justify-between gap-2">
            <h2 className={typeClass("subtitle")} style={{ fontVariationSettings: fontWeights.semibold }}>
              近 365 天活跃度
            </h2>
            <div data-slot="heatmap-legend" className={cn("flex items-center gap-1 text-muted-foreground", typeClass("micro"))}>
              <span className="mr-0.5">少</span>
              {LEVEL_CLASS.map((cls, level) => (
                <span key={level} aria-hidden className={cn("size-2.5 rounded-[2px]", cls)} />
              ))}
              <span className="ml-0.5">多</span>
            </div>
          </div>
          <div ref={scroller} data-slot="heatmap-scroll" onScroll={onScroll} className="overflow-x-auto pb-1">
            <div className="flex flex-col gap-1" style={{ width }}>
              <div aria-hidden className={cn("relative h-4 text-muted-foreground", typeClass("micro"))}>
                {map.months.map((m) => (
                  <span key={m.week} data-slot="heatmap-month" className="absolute top-0 whitespace-nowrap" style={{ left: m.week * STEP_PX }}>
                    {m.label}
                  </span>
                ))}
              </div>
              <HeatGrid weeks={map.weeks} />
            </div>
          </div>
        </section>
      </Card>
    </Elevated>
  );
}

// The grid keeps one roving focus position; a hover only opens the cell's own
// tooltip, so the grid itself never renders again for it.
function HeatGrid({ weeks }: { weeks: HeatCell[][] }) {
  const count = weeks.length * 7;
  const [active, setActive] = useState(0);
  const focusable = Math.min(active, count - 1);
  const root = useRef<HTMLDivElement>(null);
  const onKeyDown = useCallback(
    (e: KeyboardEvent<HTMLDivElement>) => {
      const from = Number((e.target as HTMLElement).dataset.index);
      if (!Number.isInteger(from)) return;
      const next = moveIndex(e.key, from, count);
      if (next === null) return;
      e.preventDefault();
      root.current?.querySelector<HTMLElement>(`[data-index="${next}"]`)?.focus();
      setActive(next);
    },
    [count],
  );
  const rows = useMemo(() => [0, 1, 2, 3, 4, 5, 6], []);
  return (
    <TooltipProvider delayDuration={80} skipDelayDuration={250} disableHoverableContent>
      <div
        ref={root}
        role="grid"
        aria-label="近 365 天活跃度日历，使用方向键浏览日期"
        data-slot="heatmap-grid"
        onKeyDown={onKeyDown}
        className="grid"
        style={{
          gridTemplateRows: `repeat(7, ${CELL_PX}px)`,
          gridTemplateColumns: `repeat(${weeks.length}, ${CELL_PX}px)`,
          gap: GAP_PX,
        }}
      >
        {rows.map((weekday) => (
          // A row per weekday for assistive technology; the cells themselves
          // sit in the week columns.
          <div key={weekday} role="row" className="contents">
            {weeks.map((week, w) => {
              const index = w * 7 + weekday;
              return <Cell key={w} cell={week[weekday]} week={w} weekday={weekday} index={index} tabbable={index === focusable} />;
            })}
          </div>
        ))}
      </div>
    </TooltipProvider>
  );
}

const Cell = memo(function Cell({ cell, week, weekday, index, tabbable }: { cell: HeatCell; week: number; weekday: number; index: number; tabbable: boolean }) {
  return (
    <Tooltip content={cellTip(cell)} side="top" sideOffset={6}>
      <div
        role="gridcell"
        data-index={index}
        data-level={cell.level}
        data-date={cell.date}
        tabIndex={tabbable ? 0 : -1}
        aria-label={cell.date + " " + cell.requests + " 次请求"}
        className={cn(
          "size-2.5 rounded-[2px] outline-none transition-opacity duration-75 hover:opacity-75 focus-visible:ring-2 focus-visible:ring-focus-ring focus-visible:ring-offset-1 focus-visible:ring-offset-background",
          LEVEL_CLASS[cell.level],
        )}
        style={{ gridColumn: week + 1, gridRow: weekday + 1 }}
      />
    </Tooltip>
  );
});
