import { createContext, forwardRef, useContext, useEffect, useState, type ReactElement, type ReactNode } from "react";
import { Tooltip as T } from "radix-ui";
import { AnimatePresence, m } from "motion/react";
import { cn } from "./cn";
import { useShape } from "./providers";
import { exitDelay, springs, springTransition, typeClass, weight } from "./theme";

const ProviderMark = createContext(false);

export function TooltipProvider({
  delayDuration = 200,
  skipDelayDuration = 300,
  disableHoverableContent,
  children,
}: {
  delayDuration?: number;
  skipDelayDuration?: number;
  disableHoverableContent?: boolean;
  children: ReactNode;
}) {
  return (
    <ProviderMark.Provider value={true}>
      <T.Provider
        delayDuration={delayDuration}
        skipDelayDuration={skipDelayDuration}
        disableHoverableContent={disableHoverableContent}
      >
        {children}
      </T.Provider>
    </ProviderMark.Provider>
  );
}

export type TooltipSide = "top" | "bottom" | "left" | "right";

export interface TooltipProps {
  content: ReactNode;
  side?: TooltipSide;
  sideOffset?: number;
  delayDuration?: number;
  forceOpen?: boolean;
  hoverable?: boolean;
  onOpenChange?: (open: boolean) => void;
  className?: string;
  contentClassName?: string;
  children: ReactElement;
}

const shift: Record<TooltipSide, { x?: number; y?: number }> = {
  top: { y: 4 },
  bottom: { y: -4 },
  left: { x: 4 },
  right: { x: -4 },
};

function TooltipInner({
  content,
  side = "top",
  sideOffset = 8,
  delayDuration,
  forceOpen,
  hoverable,
  onOpenChange,
  className,
  contentClassName,
  children,
}: TooltipProps) {
  const shape = useShape().row;
  const [hoverOpen, setHoverOpen] = useState(false);
  const open = forceOpen ?? hoverOpen;
  // Keep the body mounted until its fade has ended (or the exit delay passed).
  const [mounted, setMounted] = useState(open);
  useEffect(() => {
    if (open) {
      setMounted(true);
      return;
    }
    const t = setTimeout(() => setMounted(false), exitDelay("fast"));
    return () => clearTimeout(t);
  }, [open]);
  return (
    <T.Root
      open={open}
      delayDuration={delayDuration}
      disableHoverableContent={!hoverable}
      onOpenChange={(o) => {
        if (forceOpen === undefined) setHoverOpen(o);
        onOpenChange?.(o);
      }}
    >
      <T.Trigger asChild>{children}</T.Trigger>
      {mounted && (
        <T.Portal forceMount>
          <T.Content
            forceMount
            side={side}
            sideOffset={sideOffset}
            className={cn("z-[var(--z-tooltip)]", !hoverable && "pointer-events-none", contentClassName)}
          >
            <AnimatePresence>
              {open && (
                <m.div
                  data-slot="tooltip"
                  initial={{ opacity: 0, ...shift[side] }}
                  animate={{ opacity: 1, x: 0, y: 0 }}
                  exit={{ opacity: 0, transition: { duration: springs.fast.exit } }}
                  transition={springTransition(springs.fast)}
                  className={cn(
                    "bg-foreground px-2 py-1 text-background supports-[text-box:trim-both_cap_alphabetic]:py-2",
                    typeClass("caption"),
                    shape.bg,
                    className,
                  )}
                  style={weight("normal")}
                  onAnimationComplete={() => {
                    if (!open) setMounted(false);
                  }}
                >
                  {content}
                </m.div>
              )}
            </AnimatePresence>
          </T.Content>
        </T.Portal>
      )}
    </T.Root>
  );
}

export const Tooltip = forwardRef<HTMLElement, TooltipProps>(function Tooltip(props, _ref) {
  const inside = useContext(ProviderMark);
  if (inside) return <TooltipInner {...props} />;
  return (
    <TooltipProvider delayDuration={props.delayDuration ?? 200}>
      <TooltipInner {...props} />
    </TooltipProvider>
  );
});
