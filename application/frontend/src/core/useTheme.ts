// The colour theme in force: the stored preference, with "system" following
// the operating system's light or dark setting as it changes.

import { useEffect, useState } from "react";
import { FONT_SIZE_KEY, THEME_KEY, readFontSize, readTheme, type Theme } from "./prefs";
import { usePref } from "./usePref";

export function useTheme(): { theme: Theme; dark: boolean; setTheme: (t: Theme) => void } {
  const [theme, setStored] = usePref(THEME_KEY, readTheme);
  const [systemDark, setSystemDark] = useState(() => globalThis.matchMedia?.("(prefers-color-scheme: dark)").matches ?? true);
  useEffect(() => {
    const media = globalThis.matchMedia?.("(prefers-color-scheme: dark)");
    const onMedia = (ev: MediaQueryListEvent) => setSystemDark(ev.matches);
    media?.addEventListener("change", onMedia);
    return () => media?.removeEventListener("change", onMedia);
  }, []);
  return { theme, dark: theme === "dark" || (theme === "system" && systemDark), setTheme: setStored };
}

export function useFontSize(): [number, (size: number) => void] {
  const [size, set] = usePref(FONT_SIZE_KEY, readFontSize);
  return [size, (n) => set(String(n))];
}
