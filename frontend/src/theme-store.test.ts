import { afterEach, describe, expect, it } from "vitest";
import bootScript from "../public/theme-boot.js?raw";
import { createThemeStore, type ThemeStore } from "./theme-store";

// A window whose colour-scheme preference the test can flip.
function fakeOs(prefersDark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return prefersDark;
    },
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  const win = Object.create(window) as Window;
  Object.defineProperty(win, "document", { value: document });
  Object.defineProperty(win, "matchMedia", { value: () => query });
  return {
    win,
    listeners,
    flip(dark: boolean) {
      prefersDark = dark;
      listeners.forEach((l) => l());
    },
  };
}

// The theme as the page draws it (the root's color-scheme, which every
// colour token follows) and as the shell reads it (the class): always both.
const isDark = () => {
  const root = document.documentElement;
  const dark = root.classList.contains("dark");
  expect(root.style.colorScheme).toBe(dark ? "dark" : "light");
  return dark;
};
let store: ThemeStore | undefined;

afterEach(() => {
  store?.dispose();
  localStorage.clear();
  document.documentElement.classList.remove("dark");
  document.documentElement.style.colorScheme = "";
});

describe("theme store", () => {
  it.each([
    ["Dark", true, "system", true],
    ["garbage", false, "system", false],
    [null, true, "system", true],
    ["light", true, "light", false],
    ["dark", false, "dark", true],
  ])("stored %s on an OS preferring dark=%s starts as %s", (stored, osDark, mode, dark) => {
    if (stored !== null) localStorage.setItem("quorvantix:theme", stored);
    const os = fakeOs(osDark);
    store = createThemeStore(os.win);
    expect(store.getMode()).toBe(mode);
    expect(isDark()).toBe(dark);
  });

  it("follows the OS live only while the mode is system", () => {
    const os = fakeOs(false);
    store = createThemeStore(os.win);
    os.flip(true);
    expect(isDark()).toBe(true);
    store.setMode("light");
    expect(localStorage.getItem("quorvantix:theme")).toBe("light");
    expect(isDark()).toBe(false);
    os.flip(true);
    expect(isDark()).toBe(false);
    expect(os.listeners.size).toBe(0);
    store.setMode("system");
    expect(isDark()).toBe(true);
    os.flip(false);
    expect(isDark()).toBe(false);
  });

  it("still applies a mode that cannot be stored", () => {
    const os = fakeOs(false);
    store = createThemeStore(os.win);
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("quota");
    };
    try {
      store.setMode("dark");
    } finally {
      Storage.prototype.setItem = setItem;
    }
    expect(isDark()).toBe(true);
  });
});

// The page's head runs theme-boot.js before the stylesheet draws anything;
// the first frames are its theme until the store takes over, so both must
// draw the same one, the colour scheme included.
describe("the boot script", () => {
  afterEach(() => {
    delete (window as { matchMedia?: unknown }).matchMedia;
  });

  it.each([
    ["dark", false],
    ["light", true],
    [null, true],
    [null, false],
  ])("stored %s on an OS preferring dark=%s starts as the store does", (stored, osDark) => {
    if (stored !== null) localStorage.setItem("quorvantix:theme", stored);
    const os = fakeOs(osDark);
    Object.defineProperty(window, "matchMedia", { value: os.win.matchMedia, configurable: true });
    new Function(bootScript)();
    // A light page leaves the scheme to the stylesheet's own light default.
    const root = document.documentElement;
    const booted = root.classList.contains("dark");
    expect(root.style.colorScheme).toBe(booted ? "dark" : "");
    store = createThemeStore(os.win);
    expect(isDark()).toBe(booted);
  });
});
