// Local storage wrapped so that a storage that cannot be read or written acts
// as empty and never raises.

export const STORAGE_KEYS = {
  language: "quorvantix:language",
  theme: "quorvantix:theme",
  toolUpdateCheck: "quorvantix:tool-update-check",
  clientUpdateCheck: "quorvantix:client-update-check",
} as const;

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A full or refused storage only loses the remembered value.
  }
}
