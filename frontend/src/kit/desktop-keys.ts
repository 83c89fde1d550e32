import { useEffect } from "react";

// Keys that a web page leaves to the browser but a desktop window handles
// itself. Select-all outside a text field would highlight the whole window,
// sidebar included; it selects the read-only value the selection is in (a
// report, a path) or nothing. Tab past the last control would move the focus
// out of the web view, where no key brings it back; it wraps to the first
// control, and Shift+Tab from the first to the last. Dialogs keep their own
// focus trap and are left alone.

// Where text stays selectable: the stylesheet gives these `user-select: text`.
export const SELECTABLE = 'pre, code, samp, kbd, .font-mono, [data-selectable], [role="alert"]';

const TABBABLE = 'a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable="true"]';

const TEXT_INPUTS = new Set(["text", "search", "url", "tel", "email", "password", "number", ""]);

function editable(el: Element | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el.isContentEditable || el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && TEXT_INPUTS.has(el.getAttribute("type")?.toLowerCase() ?? "");
}

function inDialog(el: Element): boolean {
  return !!el.closest('[role="dialog"], [role="alertdialog"]');
}

function visible(el: HTMLElement): boolean {
  // A runtime without the check (the test DOM) counts every element as shown.
  return typeof el.checkVisibility === "function" ? el.checkVisibility({ visibilityProperty: true }) : true;
}

// The controls the Tab key visits, in document order.
export function tabbables(root: ParentNode = document): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !el.matches(":disabled") &&
      !el.closest("[inert], [aria-hidden='true']") &&
      !inDialog(el) &&
      visible(el),
  );
}

function selectAll(e: KeyboardEvent) {
  if (editable(document.activeElement)) return;
  e.preventDefault();
  const selection = window.getSelection();
  const anchor = selection?.anchorNode;
  const at = anchor instanceof Element ? anchor : anchor?.parentElement;
  const block = at?.closest(SELECTABLE);
  if (!selection || !block || block.closest("button")) {
    selection?.removeAllRanges();
    return;
  }
  selection.selectAllChildren(block);
}

function wrapTab(e: KeyboardEvent) {
  const active = document.activeElement;
  if (active && active !== document.body && inDialog(active)) return;
  const list = tabbables();
  if (list.length === 0) return;
  const first = list[0];
  const last = list[list.length - 1];
  const lost = !active || active === document.body || active === document.documentElement;
  let target: HTMLElement | undefined;
  if (e.shiftKey && (lost || active === first)) target = last;
  else if (!e.shiftKey && (lost || active === last)) target = first;
  if (!target) return;
  e.preventDefault();
  target.focus();
}

function onKeyDown(e: KeyboardEvent) {
  // A component that handled the key itself (a menu, a dialog's trap) wins.
  if (e.defaultPrevented || e.isComposing) return;
  if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "a") selectAll(e);
  else if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey) wrapTab(e);
}

// Installs the keys for as long as the calling component is mounted.
export function useDesktopKeys(): void {
  useEffect(() => {
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);
}
