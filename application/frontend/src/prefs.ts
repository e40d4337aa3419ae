// Display preferences kept in the page's local storage, shared by all windows.

export const FONT_SIZE_KEY = "terminal.fontSize";
export const THEME_KEY = "theme";
export const DEFAULT_FONT_SIZE = 14;
export const MIN_FONT_SIZE = 9;
export const MAX_FONT_SIZE = 24;

/** A stored font size: a number kept within 9 to 24; anything else reads as 14. */
export function readFontSize(stored: string | null): number {
  if (stored === null || stored.trim() === "") return DEFAULT_FONT_SIZE;
  const n = Number(stored);
  if (!Number.isFinite(n)) return DEFAULT_FONT_SIZE;
  return clampFontSize(n);
}

export function clampFontSize(n: number): number {
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, Math.round(n)));
}

/** The font size after a `font.*` command. */
export function nextFontSize(current: number, command: string): number {
  switch (command) {
    case "font.bigger":
      return clampFontSize(current + 1);
    case "font.smaller":
      return clampFontSize(current - 1);
    case "font.reset":
      return DEFAULT_FONT_SIZE;
    default:
      return current;
  }
}

export type Theme = "dark" | "light" | "system";

export function readTheme(stored: string | null): Theme {
  return stored === "light" || stored === "system" ? stored : "dark";
}

/** Storage that may be missing or refuse access (private modes, tests). */
export function storageGet(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function storageSet(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // The preference then lasts until the page reloads.
  }
}
