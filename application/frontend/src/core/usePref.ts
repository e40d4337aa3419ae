// A local-storage preference as React state. A change made in this window
// reaches its other readers at once; one made in another window arrives
// through the storage event, so every window shows the same preferences.

import { useCallback, useSyncExternalStore } from "react";
import { storageGet, storageRemove, storageSet } from "./prefs";

const listeners = new Set<() => void>();

function notify(): void {
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  if (listeners.size === 0) window.addEventListener("storage", notify);
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) window.removeEventListener("storage", notify);
  };
}

/** Stores (or, with null, removes) a preference and tells this window's readers. */
export function writePref(key: string, value: string | null): void {
  if (value === null) storageRemove(key);
  else storageSet(key, value);
  notify();
}

/**
 * The stored text of a preference (null when none) read through `read`, and
 * its setter. `read` must be a stable function.
 */
export function usePref<T>(key: string, read: (stored: string | null) => T): [T, (value: string | null) => void] {
  const stored = useSyncExternalStore(subscribe, () => storageGet(key), () => null);
  const set = useCallback((value: string | null) => writePref(key, value), [key]);
  return [read(stored), set];
}
