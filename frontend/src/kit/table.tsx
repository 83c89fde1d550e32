import {
  createContext,
  forwardRef,
  useCallback,
  useContext,
  useEffect,
  useRef,
  useState,
  type HTMLAttributes,
  type ReactNode,
  type TdHTMLAttributes,
  type ThHTMLAttributes,
} from "react";
import { cn } from "./cn";
import { DensityProvider, normalizeSize, useDensity, useShape, type SizeProp } from "./providers";
import { FluidHoverHighlight, useFluidHover, useIsActive, type FluidHover } from "./fluid-hover";
import { weight } from "./theme";

const TableContext = createContext<{ hover: FluidHover; onRowFocus: (i: number) => void } | null>(null);

// How far past the highlight box a row's bottom rule still counts as under it.
export const RULE_SLACK_PX = 1.5;

// Which rows have their bottom rule under the highlight box.
export function rowsUnderHighlight(bottoms: Map<number, number>, box: { y: number; height: number; opacity: number }): Set<number> {
  const under = new Set<number>();
  if (box.opacity < 0.5) return under;
  const top = box.y - RULE_SLACK_PX;
  const bottom = box.y + box.height + RULE_SLACK_PX;
  for (const [i, b] of bottoms) if (b >= top && b <= bottom) under.add(i);
  return under;
}

export interface TableProps extends HTMLAttributes<HTMLTableElement> {
  size?: SizeProp;
}

export const Table = forwardRef<HTMLTableElement, TableProps>(function Table({ size, className, children, ...rest }, ref) {
  const own = normalizeSize(size);
  const d = useDensity(size);
  const shape = useShape().row;
  const hover = useFluidHover({ axis: "y", followScroll: true });
  const container = useRef<HTMLDivElement | null>(null);
  const [instant, setInstant] = useState(false);
  const keyboardHold = useRef<{ x: number; y: number } | null>(null);
  const lastPointer = useRef<{ x: number; y: number } | null>(null);
  const pointerInside = useRef(false);
  const under = useRef(new Set<number>());

  // Row bottoms follow the measured rectangles, which are re-measured on resize
  // and whenever rows come or go.
  const bottoms = useRef(new Map<number, number>());
  useEffect(() => {
    const m = new Map<number, number>();
    hover.rects.forEach((r, i) => m.set(i, r.top + r.height));
    bottoms.current = m;
  }, [hover.rects]);

  const onFrame = useCallback((box: { y: number; height: number; opacity: number }) => {
    const next = rowsUnderHighlight(bottoms.current, box);
    const root = container.current;
    if (!root) return;
    for (const i of new Set([...under.current, ...next])) {
      const want = next.has(i);
      if (want === under.current.has(i)) continue;
      const row = root.querySelector(`tr[data-fluid-hover-index="${i}"]`);
      if (want) row?.setAttribute("data-under-highlight", "");
      else row?.removeAttribute("data-under-highlight");
    }
    under.current = next;
  }, []);

  const onRowFocus = useCallback(
    (i: number) => {
      keyboardHold.current = lastPointer.current ?? { x: NaN, y: NaN };
      hover.setActiveIndex(i);
    },
    [hover],
  );

  const body = (
    <div
      ref={(el) => {
        container.current = el;
        hover.containerRef(el);
      }}
      data-slot="table-container"
      className="relative w-full"
      onMouseEnter={(e) => {
        pointerInside.current = true;
        hover.handlers.onMouseEnter(e);
      }}
      onMouseMove={(e) => {
        lastPointer.current = { x: e.clientX, y: e.clientY };
        const hold = keyboardHold.current;
        if (hold && hold.x === e.clientX && hold.y === e.clientY) return;
        keyboardHold.current = null;
        hover.handlers.onMouseMove(e);
      }}
      onMouseLeave={(e) => {
        pointerInside.current = false;
        if (keyboardHold.current && container.current?.contains(document.activeElement)) return;
        hover.handlers.onMouseLeave(e);
      }}
      onKeyDown={(e) => {
        if (e.repeat && e.key.startsWith("Arrow")) setInstant(true);
      }}
      onKeyUp={() => setInstant(false)}
      onBlur={(e) => {
        if (container.current?.contains(e.relatedTarget as Node | null)) return;
        keyboardHold.current = null;
        if (!pointerInside.current) hover.setActiveIndex(null);
      }}
    >
      <FluidHoverHighlight hover={hover} className={shape.bg} transitions={!instant} onFrame={onFrame} />
      <table
        ref={ref}
        data-slot="table"
        className={cn("relative w-full border-separate border-spacing-0", d.row.text, className)}
        {...rest}
      >
        <TableContext.Provider value={{ hover, onRowFocus }}>{children}</TableContext.Provider>
      </table>
    </div>
  );
  return own ? <DensityProvider size={own}>{body}</DensityProvider> : body;
});

export function TableHeader(props: HTMLAttributes<HTMLTableSectionElement>) {
  return <thead data-slot="table-header" {...props} />;
}

export function TableBody(props: HTMLAttributes<HTMLTableSectionElement>) {
  return <tbody data-slot="table-body" {...props} />;
}

export interface TableRowProps extends HTMLAttributes<HTMLTableRowElement> {
  index?: number;
}

export const TableRow = forwardRef<HTMLTableRowElement, TableRowProps>(function TableRow(
  { index, className, style, onFocus, ...rest },
  ref,
) {
  const ctx = useContext(TableContext);
  const own = useRef<HTMLTableRowElement | null>(null);
  const body = index !== undefined;
  const fallback = useRef(new (class {
    get = () => null;
    subscribe = () => () => {};
  })());
  const active = useIsActive((ctx?.hover.store ?? fallback.current) as FluidHover["store"], index ?? -1);
  const register = ctx?.hover.registerItem;
  useEffect(() => {
    if (!body || !register) return;
    register(index!, own.current);
    return () => register(index!, null);
  }, [body, index, register]);
  return (
    <tr
      ref={(el) => {
        own.current = el;
        if (typeof ref === "function") ref(el);
        else if (ref) ref.current = el;
      }}
      data-slot="table-row"
      className={cn("group/row", body && active && "is-active", className)}
      style={{ ...weight(body ? "normal" : "semibold"), ...style }}
      onFocus={(e) => {
        if (body && e.target === e.currentTarget) ctx?.onRowFocus(index!);
        onFocus?.(e);
      }}
      {...rest}
    />
  );
});

const cellRule =
  "border-b border-[color-mix(in_srgb,var(--accent)_40%,transparent)] transition-[border-color] duration-[80ms] " +
  "group-data-[under-highlight]/row:border-transparent group-data-[under-highlight]/row:transition-none";

export function TableHead({ className, ...rest }: ThHTMLAttributes<HTMLTableCellElement>) {
  const d = useDensity();
  return (
    <th
      data-slot="table-head"
      className={cn("text-left font-[inherit] text-foreground", cellRule, d.size === "compact" ? "px-2.5 py-[5px]" : "px-3 py-2", className)}
      {...rest}
    />
  );
}

export function TableCell({ className, ...rest }: TdHTMLAttributes<HTMLTableCellElement>) {
  const d = useDensity();
  return (
    <td
      data-slot="table-cell"
      className={cn(
        "relative text-muted-foreground transition-colors duration-[80ms] group-[.is-active]/row:text-foreground",
        cellRule,
        d.size === "compact" ? "px-2.5 py-[5px]" : "px-3 py-2",
        className,
      )}
      {...rest}
    />
  );
}

export interface TableEmptyProps {
  columns: number;
  title?: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  rows?: number;
}

export function TableEmpty({ columns, title, description, action, rows = 3 }: TableEmptyProps) {
  const d = useDensity();
  const line = d.size === "compact" ? 18 : 20;
  const inset = d.size === "compact" ? 5 : 8;
  return (
    <tr data-slot="table-empty">
      <td colSpan={columns} className="p-0">
        <div
          className="sticky left-0 flex w-full flex-col items-center justify-center gap-1 px-3 py-4 text-center"
          style={{ minHeight: rows * (line + 2 * inset + 1) }}
        >
          {title && (
            <div className="text-foreground" style={weight("semibold")}>
              {title}
            </div>
          )}
          {description && <div className="text-muted-foreground">{description}</div>}
          {action && <div className="mt-2">{action}</div>}
        </div>
      </td>
    </tr>
  );
}
