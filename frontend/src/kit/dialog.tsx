import { createContext, forwardRef, useContext, useEffect, useRef, useState, type HTMLAttributes, type ReactNode } from "react";
import { Dialog as R } from "radix-ui";
import { AnimatePresence, m } from "motion/react";
import { cn } from "./cn";
import { Button } from "./button";
import { ElevationProvider, elevation, useDensity, useElevation, useShape } from "./providers";
import { useIcon } from "./icons";
import { springs, springTransition, typeClass, weight } from "./theme";
import { focusOrigin, restoreFocus } from "./focus";

const OpenContext = createContext(false);

export interface DialogProps {
  open?: boolean;
  defaultOpen?: boolean;
  onOpenChange?: (open: boolean) => void;
  children: ReactNode;
}

export function Dialog({ open: openProp, defaultOpen = false, onOpenChange, children }: DialogProps) {
  const [own, setOwn] = useState(defaultOpen);
  const open = openProp ?? own;
  return (
    <OpenContext.Provider value={open}>
      <R.Root
        open={open}
        onOpenChange={(o) => {
          if (openProp === undefined) setOwn(o);
          onOpenChange?.(o);
        }}
      >
        {children}
      </R.Root>
    </OpenContext.Provider>
  );
}

export const DialogTrigger = R.Trigger;
export const DialogClose = R.Close;

export interface DialogContentProps extends HTMLAttributes<HTMLDivElement> {
  size?: "sm" | "lg" | "xl";
  showCloseButton?: boolean;
  position?: "center" | "top";
}

const widths = {
  default: { sm: "max-w-[400px]", lg: "max-w-[540px]", xl: "max-w-[880px]" },
  compact: { sm: "max-w-[360px]", lg: "max-w-[480px]", xl: "max-w-[800px]" },
};

export const DialogContent = forwardRef<HTMLDivElement, DialogContentProps>(function DialogContent(
  { size = "sm", showCloseButton = true, position = "center", className, children, ...rest },
  ref,
) {
  const open = useContext(OpenContext);
  const d = useDensity();
  const shape = useShape().row;
  const parent = useElevation();
  const e = elevation(parent, 4);
  const X = useIcon("x");
  const enter = springTransition(springs.slow);
  const exit = { duration: springs.slow.exit };
  return (
    <AnimatePresence>
      {open && (
        <R.Portal forceMount>
          <R.Overlay forceMount asChild>
            <m.div
              data-slot="dialog-overlay"
              className="fixed inset-0 z-[var(--z-overlay)] bg-[var(--dialog-overlay)]"
              initial={{ opacity: 0 }}
              animate={{ opacity: 1, transition: enter }}
              exit={{ opacity: 0, transition: exit }}
            />
          </R.Overlay>
          <R.Content forceMount asChild aria-describedby={undefined}>
            <m.div
              ref={ref}
              data-slot="dialog-content"
              data-elevation={e.level}
              className={cn(
                "fixed left-1/2 z-[var(--z-modal)] w-[calc(100%-2rem)] p-6 outline-none",
                position === "top" ? "top-[12vh]" : "top-1/2",
                widths[d.size][size],
                e.className,
                shape.container,
                className,
              )}
              style={{ x: "-50%", y: position === "top" ? 0 : "-50%" }}
              initial={{ opacity: 0, scale: 0.97 }}
              animate={{ opacity: 1, scale: 1, transition: enter }}
              exit={{ opacity: 0, scale: 0.97, transition: exit }}
              {...(rest as object)}
            >
              <ElevationProvider level={e.level}>
                {children}
                {showCloseButton && (
                  <R.Close asChild>
                    <Button variant="ghost" size="icon-compact" className="absolute top-3 right-3">
                      <X size={14} />
                      <span className="sr-only">Close</span>
                    </Button>
                  </R.Close>
                )}
              </ElevationProvider>
            </m.div>
          </R.Content>
        </R.Portal>
      )}
    </AnimatePresence>
  );
});

export function DialogHeader({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div data-slot="dialog-header" className={cn("mb-4 flex flex-col gap-1.5", className)} {...rest} />;
}

export function DialogFooter({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div data-slot="dialog-footer" className={cn("mt-6 flex flex-row items-center justify-end gap-2", className)} {...rest} />;
}

export function DialogTitle({ className, style, ...rest }: HTMLAttributes<HTMLHeadingElement>) {
  const d = useDensity();
  return (
    <R.Title
      data-slot="dialog-title"
      className={cn("text-foreground", typeClass("title", d.size), className)}
      style={{ ...weight("semibold"), ...style }}
      {...rest}
    />
  );
}

export function DialogDescription({ className, ...rest }: HTMLAttributes<HTMLParagraphElement>) {
  const d = useDensity();
  return <R.Description data-slot="dialog-description" className={cn("text-muted-foreground", typeClass("body", d.size), className)} {...rest} />;
}

// Gives the keyboard focus back, on the next frame, to the element that held
// it when a dialog opened, if that element is still on the page and enabled,
// else to its focus anchor (see focus.ts). Dialogs opened without a trigger
// need it: the primitive returns focus only to a trigger, and a button pressed
// from the keyboard may have lost the focus while its reply was pending.
export function useFocusReturn(open: boolean) {
  const saved = useRef<ReturnType<typeof focusOrigin>>(null);
  useEffect(() => {
    if (open) {
      saved.current = focusOrigin();
      return;
    }
    const origin = saved.current;
    saved.current = null;
    if (!origin) return;
    const frame = requestAnimationFrame(() => {
      const a = document.activeElement;
      // The primitive may have put the focus on the body or kept it on the
      // closing panel; either way the page decides.
      if (a && a !== document.body && a.isConnected && !a.closest('[data-slot="dialog-content"]')) return;
      (a as HTMLElement | null)?.blur?.();
      restoreFocus(origin);
    });
    return () => cancelAnimationFrame(frame);
  }, [open]);
}
