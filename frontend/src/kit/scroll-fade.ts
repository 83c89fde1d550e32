import { useCallback, useRef } from "react";

// The fade at the two ends of a scroll container (the `scroll-fade` utility
// draws it as a mask from --scroll-fade-top and --scroll-fade-bottom). An end
// fades over --scroll-fade-size pixels while there is content beyond it: the
// top one grows to its full size over the first tenth of the scroll range, the
// bottom one shrinks to nothing over the last tenth, and a container that does
// not scroll has no fade at all.
//
// The values were once a scroll-driven CSS animation. WebKit keeps each such
// animation's timeline after its element is gone, so every card, page or menu
// that mounted one left memory behind in the web process for as long as the
// window lived. Here they follow the container's scroll position and its size
// and that of its content, and they are set before the first frame is drawn.

// The fade values for a scroll position: offset of range, size in pixels.
export function fadeEnds(offset: number, range: number, size: number): { top: number; bottom: number } | null {
  if (!(range > 0)) return null;
  // How far into its tenth of the range an end is, from 0 to 1.
  const part = (distance: number) => Math.min(Math.max((distance * 10) / range, 0), 1);
  return { top: part(offset) * size, bottom: part(range - offset) * size };
}

const DEFAULT_SIZE = 48;

// Keeps an element's fade values up to date until the returned function is
// called.
export function watchScrollFade(el: HTMLElement): () => void {
  const update = () => {
    const size = parseFloat(getComputedStyle(el).getPropertyValue("--scroll-fade-size"));
    const ends = fadeEnds(el.scrollTop, el.scrollHeight - el.clientHeight, Number.isFinite(size) ? size : DEFAULT_SIZE);
    if (!ends) {
      el.style.removeProperty("--scroll-fade-top");
      el.style.removeProperty("--scroll-fade-bottom");
      return;
    }
    el.style.setProperty("--scroll-fade-top", `${ends.top}px`);
    el.style.setProperty("--scroll-fade-bottom", `${ends.bottom}px`);
  };
  update();
  el.addEventListener("scroll", update, { passive: true });
  // The range changes with the container's own size and with its content's:
  // each child is watched, and the children as they come and go.
  const sizes = typeof ResizeObserver === "function" ? new ResizeObserver(update) : null;
  const watchChildren = () => {
    if (!sizes) return;
    sizes.disconnect();
    sizes.observe(el);
    for (const child of Array.from(el.children)) sizes.observe(child);
  };
  watchChildren();
  const children = new MutationObserver(() => {
    watchChildren();
    update();
  });
  children.observe(el, { childList: true });
  return () => {
    el.removeEventListener("scroll", update);
    sizes?.disconnect();
    children.disconnect();
  };
}

// A ref for a `scroll-fade` container.
export function useScrollFade<T extends HTMLElement>(): (el: T | null) => void {
  const stop = useRef<(() => void) | null>(null);
  return useCallback((el: T | null) => {
    stop.current?.();
    stop.current = el ? watchScrollFade(el) : null;
  }, []);
}
