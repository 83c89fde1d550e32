import {
  createContext,
  forwardRef,
  useCallback,
  useContext,
  useEffect,
  useRef,
  useState,
  type ReactElement,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { DropdownMenu as D } from "radix-ui";
import { cn } from "./cn";
import { DensityProvider, ElevationProvider, elevation, normalizeSize, useDensity, useElevation, useShape, type SizeProp } from "./providers";
import { FluidHoverHighlight, useFluidHover, useIsActive, type FluidHover } from "./fluid-hover";
import { exitDelay, menuShape, shapes, typeClass, weight } from "./theme";
import type { IconComponent } from "./icons";
import { ScrollArea } from "./scroll-area";

interface MenuCtx {
  open: boolean;
  setOpen: (o: boolean) => void;
  disabled: boolean;
  trigger: { current: HTMLElement | null };
}
const MenuContext = createContext<MenuCtx | null>(null);

function useMenu(): MenuCtx {
  const ctx = useContext(MenuContext);
  if (!ctx) throw new Error("DropdownMenu compound components must be inside <DropdownMenu>");
  return ctx;
}

const PanelContext = createContext<FluidHover | null>(null);

function useDropdown(): FluidHover {
  const ctx = useContext(PanelContext);
  if (!ctx) throw new Error("useDropdown must be used within a Dropdown");
  return ctx;
}

export interface DropdownMenuProps {
  open?: boolean;
  defaultOpen?: boolean;
  onOpenChange?: (open: boolean) => void;
  disabled?: boolean;
  size?: SizeProp;
  children: ReactNode;
}

export function DropdownMenu({ open: openProp, defaultOpen = false, onOpenChange, disabled = false, size, children }: DropdownMenuProps) {
  const [own, setOwn] = useState(defaultOpen);
  const open = openProp ?? own;
  const setOpen = useCallback(
    (o: boolean) => {
      if (openProp === undefined) setOwn(o);
      onOpenChange?.(o);
    },
    [openProp, onOpenChange],
  );
  const n = normalizeSize(size);
  const trigger = useRef<HTMLElement | null>(null);
  const body = (
    <MenuContext.Provider value={{ open, setOpen, disabled, trigger }}>
      <D.Root modal={false} open={open} onOpenChange={setOpen}>
        {children}
      </D.Root>
    </MenuContext.Provider>
  );
  return n ? <DensityProvider size={n}>{body}</DensityProvider> : body;
}

export interface DropdownTriggerProps {
  render?: ReactElement;
  disabled?: boolean;
  children?: ReactNode;
}

export function DropdownTrigger({ render, disabled, children }: DropdownTriggerProps) {
  const menu = useMenu();
  const off = disabled ?? menu.disabled;
  return (
    <D.Trigger asChild disabled={off} ref={(el: HTMLButtonElement | null) => void (menu.trigger.current = el)}>
      {render ?? (children as ReactElement)}
    </D.Trigger>
  );
}

// Covers the window while a menu is open so that a press outside closes the
// menu without reaching the page, while the wheel still scrolls what is below.
function PopupShield({ onClose }: { onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (e.ctrlKey) return;
      e.preventDefault();
      const under = document.elementsFromPoint(e.clientX, e.clientY).filter((n) => n !== el);
      const first = under[0] as HTMLElement | undefined;
      const target = first && scrollableAncestor(first, e.deltaX, e.deltaY);
      if (!target) return;
      const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? target.clientHeight : 1;
      target.scrollBy({ left: e.deltaX * unit, top: e.deltaY * unit });
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);
  return createPortal(
    <div
      ref={ref}
      data-slot="popup-shield"
      className="fixed inset-0 z-[calc(var(--z-popover)-1)]"
      onPointerDown={(e) => {
        e.preventDefault();
        e.stopPropagation();
        onClose();
      }}
      onContextMenu={(e) => e.preventDefault()}
    />,
    document.body,
  );
}

function canScroll(el: HTMLElement, dx: number, dy: number): boolean {
  const cs = getComputedStyle(el);
  const oy = cs.overflowY === "auto" || cs.overflowY === "scroll";
  const ox = cs.overflowX === "auto" || cs.overflowX === "scroll";
  if (dy > 0 && oy && el.scrollTop + el.clientHeight < el.scrollHeight) return true;
  if (dy < 0 && oy && el.scrollTop > 0) return true;
  if (dx > 0 && ox && el.scrollLeft + el.clientWidth < el.scrollWidth) return true;
  if (dx < 0 && ox && el.scrollLeft > 0) return true;
  return false;
}

export function scrollableAncestor(start: HTMLElement, dx: number, dy: number): HTMLElement | null {
  const stop = document.scrollingElement as HTMLElement | null;
  for (let n: HTMLElement | null = start; n; n = n.parentElement) {
    if (n === document.body || n === stop) {
      const root = stop ?? document.documentElement;
      const y = dy !== 0 && (dy > 0 ? root.scrollTop + root.clientHeight < root.scrollHeight : root.scrollTop > 0);
      const x = dx !== 0 && (dx > 0 ? root.scrollLeft + root.clientWidth < root.scrollWidth : root.scrollLeft > 0);
      return x || y ? root : null;
    }
    if (canScroll(n, dx, dy)) return n;
  }
  return null;
}

export interface DropdownContentProps {
  side?: "top" | "bottom" | "left" | "right";
  align?: "start" | "center" | "end";
  sideOffset?: number;
  alignOffset?: number;
  collisionBoundary?: Element | null | Array<Element | null>;
  collisionPadding?: number | Partial<Record<"top" | "right" | "bottom" | "left", number>>;
  className?: string;
  children?: ReactNode;
}

export const DropdownContent = forwardRef<HTMLDivElement, DropdownContentProps>(function DropdownContent(
  { side = "bottom", align = "start", sideOffset = 6, alignOffset = 0, collisionBoundary, collisionPadding, className, children },
  ref,
) {
  const menu = useMenu();
  const shapeName = menuShape(useShape().shape);
  const mshape = shapes[shapeName];
  const parent = useElevation();
  const e = elevation(parent, 2, 3);
  const [mounted, setMounted] = useState(menu.open);
  const panel = useRef<HTMLDivElement | null>(null);
  const hover = useFluidHover({ axis: "y", gapClick: true });
  const { remeasure } = hover;

  useEffect(() => {
    if (menu.open) {
      setMounted(true);
      return;
    }
    // Focus goes back to the trigger when the menu closed while holding it
    // (the panel stays mounted for its exit animation, so do it now).
    const p = panel.current;
    const active = document.activeElement;
    if (p && (p.contains(active) || active === document.body)) menu.trigger.current?.focus({ preventScroll: true });
    const t = setTimeout(() => setMounted(false), exitDelay("fast"));
    return () => clearTimeout(t);
  }, [menu.open, menu.trigger]);

  // Two frames after opening, move focus to the first enabled item.
  useEffect(() => {
    if (!menu.open || !mounted) return;
    let a = 0;
    let b = 0;
    a = requestAnimationFrame(() => {
      remeasure();
      b = requestAnimationFrame(() => {
        const p = panel.current;
        // The primitive focuses the panel itself; an item may already hold focus.
        if (!p || (document.activeElement !== p && p.contains(document.activeElement))) return;
        const first = p.querySelector<HTMLElement>(
          '[role="menuitem"]:not([aria-disabled="true"]):not([data-disabled]), [role="menuitemradio"]:not([aria-disabled="true"]), [role="menuitemcheckbox"]:not([aria-disabled="true"])',
        );
        first?.focus();
      });
    });
    return () => {
      cancelAnimationFrame(a);
      cancelAnimationFrame(b);
    };
  }, [menu.open, mounted, remeasure]);

  if (!mounted) return null;
  return (
    <D.Portal forceMount>
      <>
        {menu.open && <PopupShield onClose={() => menu.setOpen(false)} />}
        <D.Content
          forceMount
          ref={(el) => {
            panel.current = el;
            if (typeof ref === "function") ref(el);
            else if (ref) ref.current = el;
          }}
          side={side}
          align={align}
          sideOffset={sideOffset}
          alignOffset={alignOffset}
          collisionBoundary={collisionBoundary ?? undefined}
          collisionPadding={collisionPadding}
          // A closed panel stays mounted for its exit animation; it must not
          // dismiss anything then, and a press on the trigger is the trigger's
          // own toggle (a quick reopen would otherwise close again at once).
          onPointerDownOutside={(ev) => {
            if (!menu.open || menu.trigger.current?.contains(ev.target as Node)) ev.preventDefault();
          }}
          onFocusOutside={(ev) => !menu.open && ev.preventDefault()}
          onEscapeKeyDown={(ev) => !menu.open && ev.preventDefault()}
          // Focus already went back to the trigger when the menu closed. The
          // primitive would do it again when the faded panel unmounts, without
          // keeping the scroll position, and by then the user may have moved on
          // to another control or menu: the page would jump back to this trigger.
          onCloseAutoFocus={(ev) => ev.preventDefault()}
          onAnimationEnd={() => {
            if (!menu.open) setMounted(false);
          }}
          onBlur={(ev) => {
            if (!panel.current?.contains(ev.relatedTarget as Node | null)) hover.setActiveIndex(null);
          }}
          data-slot="dropdown-content"
          data-elevation={e.level}
          data-state={menu.open ? "open" : "closed"}
          className={cn(
            "flex w-72 min-w-[var(--radix-dropdown-menu-trigger-width)] max-w-[100vw] flex-col overflow-hidden outline-none",
            "max-h-[min(480px,var(--radix-dropdown-menu-content-available-height))]",
            "z-[var(--z-popover)] origin-top data-[side=top]:origin-bottom",
            "[--popup-enter-y:0px] data-[side=bottom]:[--popup-enter-y:-4px] data-[side=top]:[--popup-enter-y:4px]",
            "data-[state=open]:animate-[popup-in_80ms_cubic-bezier(0.2,0,0,1)] data-[state=closed]:animate-[popup-out_60ms_ease-in_forwards]",
            "data-[state=closed]:pointer-events-none",
            e.className,
            mshape.container,
            className,
          )}
        >
          <ElevationProvider level={e.level}>
            <ScrollArea fadeSize={32} className="max-h-[inherit]" viewportClassName="max-h-[min(480px,var(--radix-dropdown-menu-content-available-height))]">
              <div
                ref={hover.containerRef}
                {...hover.handlers}
                data-slot="dropdown-list"
                className="relative flex flex-col gap-0.5 p-1"
              >
                <FluidHoverHighlight hover={hover} className={mshape.bg} />
                <PanelContext.Provider value={hover}>{children}</PanelContext.Provider>
              </div>
            </ScrollArea>
          </ElevationProvider>
        </D.Content>
      </>
    </D.Portal>
  );
});

export interface MenuItemProps {
  index: number;
  icon?: IconComponent;
  label: string;
  onSelect?: () => void;
  onClick?: () => void;
  disabled?: boolean;
  destructive?: boolean;
  closeOnClick?: boolean;
  leading?: ReactNode;
  className?: string;
}

export const MenuItem = forwardRef<HTMLDivElement, MenuItemProps>(function MenuItem(
  { index, icon: Icon, label, onSelect, onClick, disabled = false, destructive = false, closeOnClick = true, leading, className },
  ref,
) {
  const hover = useDropdown();
  const active = useIsActive(hover.store, index);
  const d = useDensity();
  const shape = shapes[menuShape(useShape().shape)];
  const { registerItem, setActiveIndex } = hover;
  const own = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    registerItem(index, own.current);
    return () => registerItem(index, null);
  }, [index, registerItem]);
  const colour = destructive
    ? active
      ? "text-destructive"
      : "text-[color-mix(in_srgb,var(--destructive)_80%,transparent)]"
    : active
      ? "text-foreground"
      : "text-muted-foreground";
  return (
    <D.Item
      ref={(el) => {
        own.current = el;
        if (typeof ref === "function") ref(el);
        else if (ref) ref.current = el;
      }}
      disabled={disabled}
      textValue={label}
      data-slot="menu-item"
      data-destructive={destructive ? "" : undefined}
      onFocus={() => setActiveIndex(index)}
      onSelect={(ev) => {
        onClick?.();
        onSelect?.();
        if (!closeOnClick) ev.preventDefault();
      }}
      className={cn(
        "relative flex cursor-pointer select-none items-center outline-none data-[disabled]:pointer-events-none data-[disabled]:opacity-50",
        d.row.control,
        d.row.itemPx,
        d.row.gap,
        d.row.text,
        shape.item,
        "transition-colors duration-[80ms]",
        colour,
        className,
      )}
    >
      {leading && (
        <span
          className="inline-flex shrink-0"
          onClick={(ev) => ev.stopPropagation()}
          onPointerDown={(ev) => ev.stopPropagation()}
          onPointerUp={(ev) => ev.stopPropagation()}
        >
          {leading}
        </span>
      )}
      {Icon && (
        <span className="grid shrink-0">
          <Icon size={d.row.icon} strokeWidth={active ? 2 : 1.5} className="col-start-1 row-start-1" />
          <Icon size={d.row.icon} strokeWidth={2} aria-hidden className="invisible col-start-1 row-start-1" />
        </span>
      )}
      <span className="grid min-w-0">
        <span className="col-start-1 row-start-1 truncate">{label}</span>
        <span aria-hidden className="invisible col-start-1 row-start-1 truncate" style={weight("semibold")}>
          {label}
        </span>
      </span>
    </D.Item>
  );
});

export function DropdownLabel({ children, className }: { children: ReactNode; className?: string }) {
  const d = useDensity();
  return (
    <D.Label data-slot="dropdown-label" className={cn("px-2 py-1.5 text-muted-foreground", typeClass("caption", d.size), className)}>
      {children}
    </D.Label>
  );
}

export function DropdownSeparator({ className }: { className?: string }) {
  return <D.Separator data-slot="dropdown-separator" className={cn("my-1 h-px bg-[color-mix(in_srgb,var(--border)_60%,transparent)]", className)} />;
}
