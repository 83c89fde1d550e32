import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type MouseEvent as ReactMouseEvent,
  type RefObject,
} from "react";
import { AnimatePresence, m, useReducedMotion } from "motion/react";
import { cn } from "./cn";
import { springs, springTransition } from "./theme";

export interface Rect {
  top: number;
  left: number;
  width: number;
  height: number;
}

// The active index as a tiny observable, so that a hover change redraws only
// the two items whose "am I active" answer changed.
export class ActiveStore {
  private value: number | null = null;
  private listeners = new Set<() => void>();
  get = () => this.value;
  set = (v: number | null) => {
    if (v === this.value) return;
    this.value = v;
    this.listeners.forEach((l) => l());
  };
  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => {
      this.listeners.delete(l);
    };
  };
}

export function useIsActive(store: ActiveStore, index: number): boolean {
  return useSyncExternalStore(store.subscribe, () => store.get() === index, () => false);
}

export interface FluidHoverOptions {
  axis?: "x" | "y" | "xy";
  isItemDisabled?: (index: number) => boolean;
  gapClick?: boolean | { maxDistance: number };
  nearest?: boolean;
  followScroll?: boolean;
}

export interface FluidHover {
  activeIndex: number | null;
  setActiveIndex: (i: number | null) => void;
  store: ActiveStore;
  rects: Map<number, Rect>;
  measured: boolean;
  entry: number;
  containerRef: (el: HTMLElement | null) => void;
  handlers: {
    onMouseEnter: (e: ReactMouseEvent) => void;
    onMouseMove: (e: ReactMouseEvent) => void;
    onMouseLeave: (e: ReactMouseEvent) => void;
    onClick: (e: ReactMouseEvent) => void;
  };
  registerItem: (index: number, el: HTMLElement | null) => void;
  remeasure: () => void;
}

// The gap within which a pointer still belongs to the item it just left.
export const GAP_PX = 4;
const MAX_MEASURE_ATTEMPTS = 3;

const INTERACTIVE_SKIP =
  'input, textarea, select, button, a, summary, [contenteditable=""], [contenteditable="true"], [role="textbox"], [role="searchbox"], [role="button"]';
const CLICKABLE =
  'a, button, [role="menuitem"], [role="option"], [role="radio"], [role="checkbox"], [role="tab"], [tabindex]';

interface Point {
  x: number;
  y: number;
}

// Distance from a point to a box (0 inside it).
export function distanceToRect(p: Point, r: DOMRect | Rect, axis: "x" | "y" | "xy" = "xy"): number {
  const left = "left" in r ? r.left : 0;
  const top = r.top;
  const dx = Math.max(left - p.x, 0, p.x - (left + r.width));
  const dy = Math.max(top - p.y, 0, p.y - (top + r.height));
  if (axis === "x") return dx;
  if (axis === "y") return dy;
  return Math.hypot(dx, dy);
}

function centreDistance(p: Point, r: DOMRect, axis: "x" | "y" | "xy"): number {
  const cx = r.left + r.width / 2;
  const cy = r.top + r.height / 2;
  if (axis === "x") return Math.abs(p.x - cx);
  if (axis === "y") return Math.abs(p.y - cy);
  return Math.hypot(p.x - cx, p.y - cy);
}

// The rectangle of `el` relative to `container`, from layout offsets summed
// through positioned ancestors (their borders included). Null without layout.
export function offsetRect(el: HTMLElement, container: HTMLElement): Rect | null {
  if (!el.isConnected || el.getClientRects().length === 0) return null;
  let top = 0;
  let left = 0;
  let node: HTMLElement | null = el;
  while (node && node !== container) {
    top += node.offsetTop;
    left += node.offsetLeft;
    const parent = node.offsetParent as HTMLElement | null;
    if (parent && parent !== container) {
      top += parent.clientTop;
      left += parent.clientLeft;
    }
    if (!parent || !container.contains(parent)) {
      if (parent !== container) {
        // The container is not positioned: fall back to client boxes.
        const a = el.getBoundingClientRect();
        const b = container.getBoundingClientRect();
        return {
          top: a.top - b.top - container.clientTop + container.scrollTop,
          left: a.left - b.left - container.clientLeft + container.scrollLeft,
          width: el.offsetWidth,
          height: el.offsetHeight,
        };
      }
    }
    node = parent;
  }
  return { top, left, width: el.offsetWidth, height: el.offsetHeight };
}

function sameRects(a: Map<number, Rect>, b: Map<number, Rect>): boolean {
  if (a.size !== b.size) return false;
  for (const [k, r] of a) {
    const o = b.get(k);
    if (!o || o.top !== r.top || o.left !== r.left || o.width !== r.width || o.height !== r.height) return false;
  }
  return true;
}

// The hook in its steps: the registry of items with their measured boxes,
// the data attributes that mirror the active item, and the pointer that
// picks the active item (with the gap click and the scroll following).
export function useFluidHover(options: FluidHoverOptions = {}): FluidHover {
  const opts = useRef(options);
  opts.current = options;
  const [store] = useState(() => new ActiveStore());
  const registry = useItemRegistry(store);
  useActiveAttributes(store, registry);
  const pointer = usePointer(opts, store, registry);
  useFollowScroll(options.followScroll === true, pointer);

  return {
    // The index at render time; items and the highlight follow `store`, so a
    // hover change does not redraw the whole list.
    activeIndex: store.get(),
    setActiveIndex: pointer.setActiveIndex,
    store,
    rects: registry.rects,
    measured: registry.measured,
    entry: pointer.entry,
    containerRef: registry.containerRef,
    handlers: pointer.handlers,
    registerItem: registry.registerItem,
    remeasure: registry.scheduleMeasure,
  };
}

interface ItemRegistry {
  container: RefObject<HTMLElement | null>;
  items: RefObject<Map<number, HTMLElement>>;
  byElement: RefObject<Map<HTMLElement, number>>;
  rects: Map<number, Rect>;
  measured: boolean;
  registerItem: (index: number, el: HTMLElement | null) => void;
  containerRef: (el: HTMLElement | null) => void;
  scheduleMeasure: () => void;
}

// The container and its items, each item's box measured relative to the
// container again whenever one of them changes size. A box taken before the
// layout exists is tried again on the next frames, a few times.
function useItemRegistry(store: ActiveStore): ItemRegistry {
  const [rects, setRects] = useState<Map<number, Rect>>(() => new Map());
  const [measured, setMeasured] = useState(false);
  const container = useRef<HTMLElement | null>(null);
  const items = useRef(new Map<number, HTMLElement>());
  const byElement = useRef(new Map<HTMLElement, number>());
  const measureFrame = useRef<number | null>(null);
  const observer = useRef<ResizeObserver | null>(null);

  const measure = useCallback((attempt = 1) => {
    if (measureFrame.current !== null) cancelAnimationFrame(measureFrame.current);
    measureFrame.current = null;
    const c = container.current;
    if (!c) return;
    const next = new Map<number, Rect>();
    for (const [i, el] of items.current) {
      const r = offsetRect(el, c);
      if (!r) {
        if (attempt < MAX_MEASURE_ATTEMPTS) measureFrame.current = requestAnimationFrame(() => measure(attempt + 1));
        return;
      }
      next.set(i, r);
    }
    setRects((prev) => (sameRects(prev, next) ? prev : next));
    setMeasured(true);
  }, []);

  const scheduleMeasure = useCallback(() => {
    if (measureFrame.current !== null) cancelAnimationFrame(measureFrame.current);
    measureFrame.current = requestAnimationFrame(() => measure(1));
  }, [measure]);

  useEffect(() => {
    observer.current = typeof ResizeObserver === "function" ? new ResizeObserver(() => scheduleMeasure()) : null;
    if (container.current) observer.current?.observe(container.current);
    items.current.forEach((el) => observer.current?.observe(el));
    return () => {
      observer.current?.disconnect();
      observer.current = null;
      if (measureFrame.current !== null) cancelAnimationFrame(measureFrame.current);
    };
  }, [scheduleMeasure]);

  const registerItem = useCallback(
    (index: number, el: HTMLElement | null) => {
      const old = items.current.get(index);
      if (old && old !== el) {
        byElement.current.delete(old);
        observer.current?.unobserve(old);
      }
      if (el) {
        items.current.set(index, el);
        byElement.current.set(el, index);
        el.setAttribute("data-fluid-hover-index", String(index));
        observer.current?.observe(el);
      } else {
        items.current.delete(index);
        // A ref that changes identity unregisters and registers again in one
        // commit; only an item that stays away loses the active index.
        queueMicrotask(() => {
          if (!items.current.has(index) && store.get() === index) store.set(null);
        });
      }
      scheduleMeasure();
    },
    [scheduleMeasure, store],
  );

  const containerRef = useCallback(
    (el: HTMLElement | null) => {
      if (container.current && observer.current) observer.current.unobserve(container.current);
      container.current = el;
      if (el) {
        observer.current?.observe(el);
        scheduleMeasure();
      }
    },
    [scheduleMeasure],
  );

  return { container, items, byElement, rects, measured, registerItem, containerRef, scheduleMeasure };
}

// Mirrors the active item into data attributes without redrawing the list.
function useActiveAttributes(store: ActiveStore, { items, container }: Pick<ItemRegistry, "items" | "container">) {
  useEffect(() => {
    let prev: HTMLElement | undefined;
    const sync = () => {
      const i = store.get();
      prev?.removeAttribute("data-fluid-hover-active");
      prev = i === null ? undefined : items.current.get(i);
      prev?.setAttribute("data-fluid-hover-active", "");
      const c = container.current;
      if (c) {
        if (i === null) c.removeAttribute("data-fluid-hover-active-index");
        else c.setAttribute("data-fluid-hover-active-index", String(i));
      }
    };
    sync();
    return store.subscribe(sync);
  }, [store, items, container]);
}

interface Candidates {
  items: Map<number, HTMLElement>;
  byElement: Map<HTMLElement, number>;
  container: HTMLElement | null;
  enabled: (i: number) => boolean;
}

// The enabled item nearest to p: the one under it, else the one whose centre
// is closest along the axis.
function nearestItem(p: Point, axis: "x" | "y" | "xy", c: Candidates): number | null {
  let best: number | null = null;
  let bestD = Infinity;
  for (const [i, el] of c.items) {
    if (!c.enabled(i)) continue;
    const r = el.getBoundingClientRect();
    if (distanceToRect(p, r, "xy") === 0) return i;
    const d = centreDistance(p, r, axis);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

// The innermost enabled item that holds target.
function itemHolding(target: Element | null, c: Candidates): number | null {
  for (let n: Element | null = target; n && n !== c.container; n = n.parentElement) {
    const i = c.byElement.get(n as HTMLElement);
    if (i !== undefined && c.enabled(i)) return i;
  }
  return null;
}

// Whether the active item keeps a pointer that has just left it for the gap
// between it and a neighbour (both within GAP_PX), so that the fill does not
// flicker across the gap.
function keepsGap(p: Point, active: number, found: number | null, c: Candidates): boolean {
  const activeEl = c.items.get(active)!;
  const dActive = distanceToRect(p, activeEl.getBoundingClientRect());
  if (dActive <= 0 || dActive > GAP_PX) return false;
  const neighbour = [...c.items.entries()].some(([j, el]) => {
    if (j === active || !c.enabled(j) || el.contains(activeEl) || activeEl.contains(el)) return false;
    const d = distanceToRect(p, el.getBoundingClientRect());
    return d > 0 && d <= GAP_PX;
  });
  const foundEl = found === null ? null : c.items.get(found)!;
  return neighbour && (foundEl === null || foundEl.contains(activeEl));
}

// The item a pointer at p over target should activate.
function itemAtPoint(p: Point, target: Element | null, o: FluidHoverOptions, active: number | null, c: Candidates): number | null {
  if (o.nearest) return nearestItem(p, o.axis ?? "y", c);
  const found = itemHolding(target, c);
  if (active !== null && active !== found && c.enabled(active) && keepsGap(p, active, found, c)) return active;
  return found;
}

// A click in the container outside every item goes to the item the pointer
// belongs to (within maxDistance when one is given), unless it landed on a
// control of its own.
function clickAcrossGap(e: ReactMouseEvent, o: FluidHoverOptions, active: number | null, c: Candidates, pick: (p: Point, target: Element) => number | null) {
  const target = e.target as Element;
  if (!c.container?.contains(target)) return;
  for (let n: Element | null = target; n && n !== c.container; n = n.parentElement) {
    if (c.byElement.has(n as HTMLElement)) return;
  }
  if (target.closest(INTERACTIVE_SKIP) && c.container.contains(target.closest(INTERACTIVE_SKIP))) return;
  const p = { x: e.clientX, y: e.clientY };
  const index = o.nearest ? active : pick(p, target);
  if (index === null) return;
  const el = c.items.get(index);
  if (!el) return;
  if (typeof o.gapClick === "object" && distanceToRect(p, el.getBoundingClientRect()) > o.gapClick.maxDistance) return;
  const clickable = el.matches(CLICKABLE) ? el : (el.querySelector(CLICKABLE) as HTMLElement | null) ?? el;
  clickable.click();
}

interface Pointer {
  entry: number;
  handlers: FluidHover["handlers"];
  setActiveIndex: (i: number | null) => void;
  point: RefObject<(Point & { target: Element | null }) | null>;
  scheduleCompute: (fromPoint: boolean) => void;
}

// The pointer's side: the last point seen, one computation of the active item
// per frame, and the entry count that tells the highlight to fade in afresh
// when the pointer comes back from outside.
function usePointer(opts: RefObject<FluidHoverOptions>, store: ActiveStore, registry: ItemRegistry): Pointer {
  const { container, items, byElement } = registry;
  const [entry, setEntry] = useState(0);
  const point = useRef<(Point & { target: Element | null }) | null>(null);
  const frame = useRef<number | null>(null);
  const entryOpen = useRef(true);

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  const candidates = useCallback(
    (): Candidates => ({
      items: items.current,
      byElement: byElement.current,
      container: container.current,
      enabled: (i) => items.current.has(i) && !opts.current.isItemDisabled?.(i),
    }),
    [items, byElement, container, opts],
  );

  const compute = useCallback(
    (p: Point, target: Element | null) => itemAtPoint(p, target, opts.current, store.get(), candidates()),
    [candidates, opts, store],
  );

  const apply = useCallback(
    (result: number | null) => {
      if (result === null) {
        entryOpen.current = true;
      } else if (entryOpen.current) {
        entryOpen.current = false;
        if (result !== store.get()) setEntry((n) => n + 1);
      }
      store.set(result);
    },
    [store],
  );

  const scheduleCompute = useCallback(
    (fromPoint: boolean) => {
      if (frame.current !== null) return;
      frame.current = requestAnimationFrame(() => {
        frame.current = null;
        const p = point.current;
        if (!p) return;
        const target = fromPoint ? document.elementFromPoint(p.x, p.y) : p.target;
        if (target && container.current && !container.current.contains(target)) {
          if (fromPoint) apply(null);
          return;
        }
        apply(compute(p, target));
      });
    },
    [apply, compute, container],
  );

  const handlers = useMemo(
    () => ({
      onMouseEnter: () => {
        entryOpen.current = true;
      },
      onMouseMove: (e: ReactMouseEvent) => {
        const target = e.target as Element;
        // Content portalled elsewhere bubbles through React but is not ours.
        if (!container.current || !container.current.contains(target)) return;
        point.current = { x: e.clientX, y: e.clientY, target };
        scheduleCompute(false);
      },
      onMouseLeave: () => {
        if (frame.current !== null) cancelAnimationFrame(frame.current);
        frame.current = null;
        point.current = null;
        store.set(null);
      },
      onClick: (e: ReactMouseEvent) => {
        if (opts.current.gapClick) clickAcrossGap(e, opts.current, store.get(), candidates(), compute);
      },
    }),
    [candidates, compute, container, opts, scheduleCompute, store],
  );

  const setActiveIndex = useCallback(
    (i: number | null) => {
      point.current = null;
      store.set(i);
    },
    [store],
  );

  return { entry, handlers, setActiveIndex, point, scheduleCompute };
}

// Follows a scroll under a resting pointer: the item now under it becomes the
// active one (not on a touch screen, which has no resting pointer).
function useFollowScroll(on: boolean, { point, scheduleCompute }: Pick<Pointer, "point" | "scheduleCompute">) {
  useEffect(() => {
    if (!on) return;
    const onScroll = () => {
      if (!point.current) return;
      if (window.matchMedia?.("(hover: none)").matches) return;
      scheduleCompute(true);
    };
    document.addEventListener("scroll", onScroll, { capture: true, passive: true });
    return () => document.removeEventListener("scroll", onScroll, { capture: true });
  }, [on, point, scheduleCompute]);
}

export interface FluidHoverHighlightProps {
  hover?: Pick<FluidHover, "store" | "rects" | "measured" | "entry">;
  rect?: Rect | null;
  entry?: number;
  hidden?: boolean;
  fadeIn?: boolean;
  from?: Rect;
  transitions?: boolean;
  className?: string;
  onFrame?: (box: { y: number; height: number; opacity: number }) => void;
}

// The shared hover fill that slides from item to item.
export function FluidHoverHighlight({
  hover,
  rect,
  entry,
  hidden,
  fadeIn = true,
  from,
  transitions = true,
  className,
  onFrame,
}: FluidHoverHighlightProps) {
  const fallback = useMemo(() => new ActiveStore(), []);
  const active = useSyncExternalStore((hover?.store ?? fallback).subscribe, (hover?.store ?? fallback).get, () => null);
  const reduced = useReducedMotion();
  let target: Rect | null = null;
  if (rect !== undefined) target = rect;
  else if (hover && hover.measured && active !== null) target = hover.rects.get(active) ?? null;
  if (hidden) target = null;
  const key = entry ?? hover?.entry ?? 0;
  const instant = reduced || !transitions;
  const move = instant ? { duration: 0 } : springTransition(springs.fast);
  const start = from ?? target;
  return (
    <AnimatePresence>
      {target && (
        <m.div
          key={key}
          aria-hidden
          data-slot="fluid-hover-highlight"
          className={cn("pointer-events-none absolute top-0 left-0 bg-hover", className)}
          initial={
            start
              ? { x: start.left, y: start.top, width: start.width, height: start.height, opacity: fadeIn && !instant ? 0 : 1 }
              : false
          }
          animate={{ x: target.left, y: target.top, width: target.width, height: target.height, opacity: 1 }}
          exit={{ opacity: 0, transition: instant ? { duration: 0 } : { duration: springs.fast.exit } }}
          transition={{
            x: move,
            y: move,
            width: move,
            height: move,
            opacity: instant ? { duration: 0 } : { duration: 0.08 },
          }}
          onUpdate={
            onFrame
              ? (latest) =>
                  onFrame({
                    y: Number(latest.y ?? 0),
                    height: Number(latest.height ?? 0),
                    opacity: Number(latest.opacity ?? 1),
                  })
              : undefined
          }
        />
      )}
    </AnimatePresence>
  );
}
