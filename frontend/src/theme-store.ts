import { useSyncExternalStore } from "react";
import { readStored, STORAGE_KEYS, writeStored } from "./storage";

export type ThemeMode = "system" | "light" | "dark";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function parseThemeMode(value: string | null): ThemeMode {
  return value === "light" || value === "dark" || value === "system" ? value : "system";
}

export interface ThemeStore {
  getMode(): ThemeMode;
  setMode(mode: ThemeMode): void;
  subscribe(listener: () => void): () => void;
  dispose(): void;
}

// Chooses between the light and dark appearance for the whole page. It applies
// the stored mode at once and, while the mode is `system`, follows the
// operating system's preference live.
export function createThemeStore(win: Window = window): ThemeStore {
  let mode = parseThemeMode(readStored(STORAGE_KEYS.theme));
  const listeners = new Set<() => void>();
  const query = typeof win.matchMedia === "function" ? win.matchMedia(DARK_QUERY) : null;
  let following = false;
  const onSystemChange = () => apply();

  function apply() {
    const dark = mode === "dark" || (mode === "system" && !!query && query.matches);
    const root = win.document.documentElement;
    if (root.classList.contains("dark") !== dark || root.style.colorScheme !== (dark ? "dark" : "light")) {
      // The theme is the root's color-scheme, which every colour token
      // follows (light-dark() in the stylesheet). It is set on the root's own
      // style: a change there reaches the other elements as an inherited
      // value, where a class that selectors depend on would match every
      // element's rules again, and WebKit keeps memory for each element on
      // every such pass. The class stays as the mark the shell reads.
      root.style.colorScheme = dark ? "dark" : "light";
      root.classList.toggle("dark", dark);
      // The switch is one step: the colour transitions of controls (80 ms on
      // borders and fills) would otherwise draw the old theme's borders on
      // the new theme's surfaces for a few frames, so the transitions the
      // switch started end at once (asking for the animations brings the
      // styles up to date first).
      for (const animation of win.document.getAnimations?.() ?? [])
        if (typeof CSSTransition === "function" && animation instanceof CSSTransition) animation.finish();
    }
    if (mode === "system" && query && !following) {
      query.addEventListener("change", onSystemChange);
      following = true;
    } else if (mode !== "system" && following && query) {
      query.removeEventListener("change", onSystemChange);
      following = false;
    }
  }

  apply();

  return {
    getMode: () => mode,
    setMode(next) {
      writeStored(STORAGE_KEYS.theme, next);
      mode = next;
      apply();
      listeners.forEach((l) => l());
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dispose() {
      if (following && query) query.removeEventListener("change", onSystemChange);
      following = false;
      listeners.clear();
    },
  };
}

let pageThemeStore: ThemeStore | undefined;

// The page's one theme store, created when the page starts.
export function themeStore(): ThemeStore {
  pageThemeStore ??= createThemeStore();
  return pageThemeStore;
}

export function useThemeMode(store: ThemeStore = themeStore()): [ThemeMode, (m: ThemeMode) => void] {
  const mode = useSyncExternalStore(store.subscribe, store.getMode);
  return [mode, store.setMode];
}
