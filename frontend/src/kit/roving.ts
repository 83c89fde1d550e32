import { useCallback, useLayoutEffect, useRef, type FocusEvent, type KeyboardEvent } from "react";

// One Tab stop for a group of controls, with the arrow keys moving within it
// (a roving tab index, as the heat map's grid keeps one): the control that
// last held the focus, else the one marked current, else the first, is the
// group's stop; the others leave the tab order. Up and Left go back, Down
// and Right on, Home and End to the ends, clamped to the group. Disabled
// controls are passed over. Keys pressed in a menu the group opened (a
// portal, outside the group's own elements) are left to the menu.

const ITEMS = "button:not(:disabled), a[href], [data-roving-item]:not([aria-disabled='true'])";

const STEPS: Record<string, number> = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 };

export function useRovingGroup<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  const active = useRef<HTMLElement | null>(null);

  const items = () => Array.from(ref.current?.querySelectorAll<HTMLElement>(ITEMS) ?? []);

  const settle = (list: HTMLElement[]) => {
    let stop = active.current && list.includes(active.current) ? active.current : null;
    stop ??= list.find((el) => el.getAttribute("aria-current") === "page") ?? list[0] ?? null;
    for (const el of list) el.tabIndex = el === stop ? 0 : -1;
  };

  // After every render: controls come, go and change their disabled state
  // with the state the group draws.
  useLayoutEffect(() => settle(items()));

  const onFocus = useCallback((e: FocusEvent<T>) => {
    const el = e.target as HTMLElement;
    const list = items();
    if (!list.includes(el)) return;
    active.current = el;
    settle(list);
  }, []);

  const onKeyDown = useCallback((e: KeyboardEvent<T>) => {
    if (e.altKey || e.ctrlKey || e.metaKey || !ref.current?.contains(e.target as Node)) return;
    const list = items();
    const from = list.indexOf(e.target as HTMLElement);
    if (from < 0) return;
    let to: number;
    if (e.key === "Home") to = 0;
    else if (e.key === "End") to = list.length - 1;
    else if (e.key in STEPS) to = Math.min(Math.max(from + STEPS[e.key], 0), list.length - 1);
    else return;
    // Taken before the control's own handler runs: a menu trigger in the
    // group opens with Enter or Space, while the arrows move on.
    e.preventDefault();
    list[to].focus();
  }, []);

  return { ref, onFocusCapture: onFocus, onKeyDownCapture: onKeyDown };
}
