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

export const VAULT_KEY = "vault.active";
export const SIDEBAR_WIDTH_KEY = "sidebar.width";
export const SIDEBAR_ADDRESSES_KEY = "sidebar.addresses";
export const HOSTS_LAYOUT_KEY = "hosts.layout";
export const HOSTS_SORT_KEY = "hosts.sort";

export const DEFAULT_SIDEBAR_WIDTH = 264;
export const MIN_SIDEBAR_WIDTH = 200;
const MAX_SIDEBAR_WIDTH = 560;
/** Room the main view keeps beside the sidebar. */
const MAIN_VIEW_ROOM = 320;

/**
 * The sidebar width for a stored or dragged value: rounded, then kept between
 * 200 and the smaller of 560 and the window width less 320, never below 200.
 * Nothing stored, or text that is not a number, gives the default.
 */
export function clampSidebarWidth(stored: string | number | null, windowWidth: number): number {
  const n = typeof stored === "number" ? stored : stored === null || stored.trim() === "" ? NaN : Number(stored);
  if (!Number.isFinite(n)) return DEFAULT_SIDEBAR_WIDTH;
  const max = Math.max(MIN_SIDEBAR_WIDTH, Math.min(MAX_SIDEBAR_WIDTH, windowWidth - MAIN_VIEW_ROOM));
  return Math.min(max, Math.max(MIN_SIDEBAR_WIDTH, Math.round(n)));
}

export type HostsLayout = "grid" | "list";
export type HostsSort = "name" | "address" | "status";

export function readHostsLayout(stored: string | null): HostsLayout {
  return stored === "list" ? "list" : "grid";
}

export function readHostsSort(stored: string | null): HostsSort {
  return stored === "address" || stored === "status" ? stored : "name";
}

export function storageRemove(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // Nothing stored to remove.
  }
}
