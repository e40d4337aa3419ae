// The file panes' column widths: kept per column set in a preference, and
// shared by every pane of the window (a drag in one pane tells the others).

import { useEffect, useState, type PointerEvent } from "react";
import { storageGet } from "../core/prefs";
import { writePref } from "../core/usePref";
import { COLUMNS_EVENT, COLUMNS_PREF, readColumnWidths, withColumnWidth, type ColumnKey, type ColumnSetName, type ColumnWidths } from "./cells";

export function useColumnWidths(columnSet: ColumnSetName) {
  const [widths, setWidths] = useState<ColumnWidths>(() => readColumnWidths(storageGet(COLUMNS_PREF)));
  useEffect(() => {
    const reread = () => setWidths(readColumnWidths(storageGet(COLUMNS_PREF)));
    window.addEventListener(COLUMNS_EVENT, reread);
    window.addEventListener("storage", reread);
    return () => {
      window.removeEventListener(COLUMNS_EVENT, reread);
      window.removeEventListener("storage", reread);
    };
  }, []);

  const startResize = (ev: PointerEvent<HTMLSpanElement>, column: ColumnKey) => {
    ev.preventDefault();
    ev.stopPropagation();
    const startX = ev.clientX;
    const startWidth = widths[columnSet][column] ?? 0;
    let latest = widths;
    const move = (e: globalThis.PointerEvent) => {
      latest = withColumnWidth(widths, columnSet, column, startWidth + e.clientX - startX);
      setWidths(latest);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      writePref(COLUMNS_PREF, JSON.stringify(latest));
      window.dispatchEvent(new Event(COLUMNS_EVENT));
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  return { widths, startResize };
}
