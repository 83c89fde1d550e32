import { forwardRef, useCallback, useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { ScrollArea as S } from "radix-ui";
import { cn } from "./cn";
import { useScrollFade } from "./scroll-fade";
import { useShape } from "./providers";

function coarseTouch(): boolean {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return false;
  return window.matchMedia("(pointer: coarse)").matches && (navigator.maxTouchPoints ?? 0) > 0;
}

export interface ScrollAreaProps {
  className?: string;
  viewportClassName?: string;
  style?: CSSProperties;
  fadeSize?: number;
  children: ReactNode;
}

// A scroll container with a thin custom scrollbar that shows while the pointer
// is over it and shortly after scrolling; touch devices keep native scrolling.
export const ScrollArea = forwardRef<HTMLDivElement, ScrollAreaProps>(function ScrollArea(
  { className, viewportClassName, style, fadeSize = 48, children },
  ref,
) {
  const shape = useShape().row;
  const [touch, setTouch] = useState(false);
  useEffect(() => setTouch(coarseTouch()), []);
  const fade = { ["--scroll-fade-size" as string]: `${fadeSize}px` } as CSSProperties;
  const watchFade = useScrollFade<HTMLDivElement>();
  const viewport = useCallback(
    (el: HTMLDivElement | null) => {
      watchFade(el);
      if (typeof ref === "function") ref(el);
      else if (ref) ref.current = el;
    },
    [watchFade, ref],
  );
  if (touch) {
    return (
      <div ref={viewport} tabIndex={0} data-slot="scroll-area" className={cn("scroll-fade overflow-auto", className, viewportClassName)} style={{ ...fade, ...style }}>
        {children}
      </div>
    );
  }
  return (
    <S.Root type="hover" scrollHideDelay={600} data-slot="scroll-area" className={cn("relative flex min-h-0 flex-col overflow-hidden", className)} style={style}>
      <S.Viewport ref={viewport} className={cn("scroll-fade scrollbar-hide min-h-0 w-full flex-1", viewportClassName)} style={fade}>
        {children}
      </S.Viewport>
      <S.Scrollbar
        forceMount
        orientation="vertical"
        data-slot="scroll-area-scrollbar"
        className={cn(
          "group/scrollbar absolute top-0 right-0 bottom-0 flex w-2.5 touch-none select-none py-1",
          "transition-opacity duration-[160ms] ease-out data-[state=hidden]:pointer-events-none data-[state=hidden]:opacity-0",
          "data-[state=hidden]:delay-[160ms] data-[state=hidden]:duration-[120ms]",
        )}
      >
        <S.Thumb
          className={cn(
            "relative ml-auto mr-0.5 w-1 bg-[var(--overlay-8)] transition-[width,background-color] duration-[160ms]",
            "group-hover/scrollbar:w-1.5 group-hover/scrollbar:bg-[var(--overlay-12)] active:bg-[var(--overlay-16)]",
            shape.bg,
          )}
        />
      </S.Scrollbar>
    </S.Root>
  );
});
