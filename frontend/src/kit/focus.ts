import { useEffect } from "react";

// Keeps the keyboard focus on the page when the control that held it goes
// away. A button pressed from the keyboard is disabled while its reply is
// pending, and WebKit then drops the focus to the document body: a keyboard
// user would have to start again from the top. The page marks the places
// focus may fall back to (a card, the main column) with `data-focus-anchor`
// and a tab index of -1.

interface Origin {
  el: HTMLElement;
  anchor: HTMLElement | null;
}

let last: Origin | null = null;
// The last focus outside any dialog: what a dialog gives the focus back to.
let outside: Origin | null = null;
let dropped: Origin | null = null;
let watching: MutationObserver | null = null;
let users = 0;

const ANCHOR = "[data-focus-anchor]";

function originOf(el: HTMLElement): Origin {
  return { el, anchor: el.parentElement?.closest<HTMLElement>(ANCHOR) ?? null };
}

function usable(el: HTMLElement): boolean {
  return el.isConnected && !el.matches(":disabled") && el.getAttribute("aria-disabled") !== "true";
}

function focusLost(): boolean {
  const a = document.activeElement;
  return !a || a === document.body || a === document.documentElement;
}

// Puts the focus back on the element, or on its anchor when the element is
// gone or disabled. Does nothing when something else already holds focus.
export function restoreFocus(origin: Origin | null): void {
  if (!origin || !focusLost()) return;
  const target = usable(origin.el) ? origin.el : origin.anchor?.isConnected ? origin.anchor : null;
  target?.focus({ preventScroll: true });
}

const inDialog = (el: Element) => !!el.closest('[role="dialog"], [role="alertdialog"]');

// Where focus was on the page outside the dialogs: the element holding it
// now or, when focus fell to the body, the one that held it last.
export function focusOrigin(): Origin | null {
  const a = document.activeElement;
  if (a instanceof HTMLElement && !focusLost() && !inDialog(a)) return originOf(a);
  return dropped ?? outside;
}

function stopWatching() {
  watching?.disconnect();
  watching = null;
  dropped = null;
}

function onFocusIn(e: FocusEvent) {
  if (!(e.target instanceof HTMLElement)) return;
  stopWatching();
  last = originOf(e.target);
  if (!inDialog(e.target)) outside = last;
}

function onFocusOut(e: FocusEvent) {
  const el = e.target;
  if (!(el instanceof HTMLElement) || e.relatedTarget) return;
  const origin = originOf(el);
  // Only a control that was disabled or removed loses the focus for the
  // user; a click elsewhere on the page is the user's own move.
  requestAnimationFrame(() => {
    if (!focusLost() || usable(el)) return;
    stopWatching();
    dropped = origin;
    if (!el.isConnected) {
      restoreFocus(origin);
      return;
    }
    watching = new MutationObserver(() => {
      if (!usable(el) && el.isConnected) return;
      const o = dropped;
      stopWatching();
      restoreFocus(o);
    });
    watching.observe(el, { attributes: true, attributeFilter: ["disabled", "aria-disabled"] });
    if (el.parentElement) watching.observe(el.parentElement, { childList: true });
  });
}

// Installs the keeper for as long as the calling component is mounted.
export function useFocusKeeper(): void {
  useEffect(() => {
    if (users++ === 0) {
      document.addEventListener("focusin", onFocusIn, true);
      document.addEventListener("focusout", onFocusOut, true);
    }
    return () => {
      if (--users === 0) {
        document.removeEventListener("focusin", onFocusIn, true);
        document.removeEventListener("focusout", onFocusOut, true);
        stopWatching();
        last = outside = null;
      }
    };
  }, []);
}
