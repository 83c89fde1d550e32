import {
  forwardRef,
  memo,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent,
  type PointerEvent,
} from "react";
import { Card, Elevated, Tooltip, cn, fontWeights, typeClass } from "../kit";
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

// The grid keeps one roving focus position. The cells carry no tooltip of
// their own: the grid follows the pointer and the focus itself and hands the
// cell under them to the shared tooltips beside it (HeatTips), so a year of
// cells holds two tooltips rather than one each, and a hover never renders
// the grid again.
function HeatGrid({ weeks }: { weeks: HeatCell[][] }) {
  const count = weeks.length * 7;
  const [active, setActive] = useState(0);
  const focusable = Math.min(active, count - 1);
  const root = useRef<HTMLDivElement>(null);
  const tips = useRef<HeatTipsControl>(null);
  // A press on a cell focuses it without opening its tooltip, as a
  // tooltip's own trigger does.
  const pressing = useRef(false);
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
  const onPointerMove = useCallback((e: PointerEvent<HTMLDivElement>) => {
    if (e.pointerType === "touch") return;
    const index = cellIndex(e.target);
    if (index === null) tips.current?.leave();
    else tips.current?.enter(index, false);
  }, []);
  const onPointerLeave = useCallback(() => tips.current?.leave(), []);
  const onPointerDown = useCallback(() => {
    pressing.current = true;
    tips.current?.close();
    document.addEventListener("pointerup", () => (pressing.current = false), { once: true });
  }, []);
  const onFocus = useCallback((e: FocusEvent<HTMLDivElement>) => {
    const index = cellIndex(e.target);
    if (index !== null && !pressing.current) tips.current?.enter(index, true);
  }, []);
  const onClose = useCallback(() => tips.current?.close(), []);
  const cellAt = useCallback((i: number) => root.current?.querySelector<HTMLElement>(`[data-index="${i}"]`) ?? null, []);
  const rows = useMemo(() => [0, 1, 2, 3, 4, 5, 6], []);
  return (
    <div className="relative">
      <div
        ref={root}
        role="grid"
        aria-label="近 365 天活跃度日历，使用方向键浏览日期"
        data-slot="heatmap-grid"
        onKeyDown={onKeyDown}
        onPointerMove={onPointerMove}
        onPointerLeave={onPointerLeave}
        onPointerDown={onPointerDown}
        onFocus={onFocus}
        onBlur={onClose}
        onClick={onClose}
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
      <HeatTips ref={tips} weeks={weeks} cellAt={cellAt} />
    </div>
  );
}

function cellIndex(target: EventTarget): number | null {
  const index = Number((target as HTMLElement).dataset?.index);
  return Number.isInteger(index) ? index : null;
}

// How long the pointer rests on a cell before its tooltip opens, and how long
// after a tooltip closed the next one opens at once: those of a provider of
// the kit's tooltips set to 80 ms and 250 ms.
const OPEN_DELAY_MS = 80;
const SKIP_DELAY_MS = 250;

interface HeatTipsControl {
  // The pointer or the focus is on cell `index`; `now` opens its tooltip
  // without the resting delay.
  enter(index: number, now: boolean): void;
  // The pointer left the cells.
  leave(): void;
  // A press, a click or the focus leaving closes the open tooltip; the
  // pointer resting on a cell opens it again only once it has left the cell.
  close(): void;
}

interface Tip {
  index: number;
  open: boolean;
}

// The grid's tooltips: the one open and the one before it, still fading
// out, each one of the kit's tooltips held open by hand over an anchor the
// size and place of its cell.
const HeatTips = memo(
  forwardRef<HeatTipsControl, { weeks: HeatCell[][]; cellAt: (i: number) => HTMLElement | null }>(function HeatTips({ weeks, cellAt }, ref) {
    const [tips, setTips] = useState<Tip[]>([]);
    const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
    const pending = useRef<number | null>(null);
    const openNow = useRef<number | null>(null);
    const closedAt = useRef(-Infinity);
    const hovered = useRef<number | null>(null);
    const blocked = useRef<number | null>(null);
    useEffect(() => () => clearTimeout(timer.current), []);
    const control = useMemo<HeatTipsControl>(() => {
      const show = (index: number) => {
        openNow.current = index;
        setTips((prev) => [...prev.filter((t) => t.index !== index).slice(-1).map((t) => ({ ...t, open: false })), { index, open: true }]);
      };
      const shut = () => {
        clearTimeout(timer.current);
        pending.current = null;
        if (openNow.current === null) return;
        openNow.current = null;
        closedAt.current = performance.now();
        setTips((prev) => prev.map((t) => (t.open ? { ...t, open: false } : t)));
      };
      return {
        enter(index, now) {
          if (!now) {
            hovered.current = index;
            if (index === blocked.current) return;
            blocked.current = null;
          }
          if (index === openNow.current || index === pending.current) return;
          const instant = now || openNow.current !== null || performance.now() - closedAt.current < SKIP_DELAY_MS;
          shut();
          if (instant) return show(index);
          pending.current = index;
          timer.current = setTimeout(() => {
            pending.current = null;
            show(index);
          }, OPEN_DELAY_MS);
        },
        leave() {
          hovered.current = blocked.current = null;
          shut();
        },
        close() {
          blocked.current = hovered.current;
          shut();
        },
      };
    }, []);
    useImperativeHandle(ref, () => control, [control]);
    const hide = useCallback(
      (index: number) => {
        if (openNow.current === index) control.close();
      },
      [control],
    );
    return tips.map((t) => {
      const week = Math.floor(t.index / 7);
      const cell = weeks[week]?.[t.index % 7];
      if (!cell) return null;
      return <HeatTip key={t.index} tip={t} cell={cell} week={week} cellAt={cellAt} onClose={hide} />;
    });
  }),
);

function HeatTip({ tip, cell, week, cellAt, onClose }: { tip: Tip; cell: HeatCell; week: number; cellAt: (i: number) => HTMLElement | null; onClose: (index: number) => void }) {
  const anchor = useRef<HTMLSpanElement>(null);
  // The cell is described by its open tooltip, as a tooltip's own trigger is.
  useEffect(() => {
    const target = cellAt(tip.index);
    const described = tip.open ? anchor.current?.getAttribute("aria-describedby") : null;
    if (!target || !described) return;
    target.setAttribute("aria-describedby", described);
    return () => target.removeAttribute("aria-describedby");
  }, [tip.open, tip.index, cellAt]);
  return (
    <Tooltip content={cellTip(cell)} side="top" sideOffset={6} forceOpen={tip.open} onOpenChange={(o) => !o && onClose(tip.index)}>
      <span
        ref={anchor}
        aria-hidden
        data-slot="heatmap-tip-anchor"
        className="pointer-events-none absolute"
        style={{ left: week * STEP_PX, top: (tip.index % 7) * STEP_PX, width: CELL_PX, height: CELL_PX }}
      />
    </Tooltip>
  );
}

const Cell = memo(function Cell({ cell, week, weekday, index, tabbable }: { cell: HeatCell; week: number; weekday: number; index: number; tabbable: boolean }) {
  return (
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
  );
});
