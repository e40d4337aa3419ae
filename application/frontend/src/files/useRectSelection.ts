// A selection rectangle drawn from a pane's empty space: the rows it covers
// are selected as it grows (replacing, adding to or toggling the selection it
// started from), the list scrolls while the pointer is near its top or bottom
// edge, and a plain click on empty space clears the selection.

import { useRef, useState, type Dispatch, type PointerEvent, type RefObject, type SetStateAction } from "react";
import { emptySelection, rectSelection, type RectMode, type Selection } from "./selection";
import type { PaneRows } from "./usePaneNavigation";
import { ROW_HEIGHT } from "./usePaneNavigation";

/** Within this many pixels of the list's edge the list scrolls, by this many pixels a frame. */
const EDGE = 24;
const EDGE_SCROLL = 20;
/** A pointer that moved less than this is a click, not a rectangle. */
const DRAW_THRESHOLD = 4;

interface Drawing {
  x: number;
  y: number;
  start: Selection;
  mode: RectMode;
  drawing: boolean;
  lastY: number;
  frame: number;
}

export interface RectSelectionOptions {
  body: RefObject<HTMLDivElement | null>;
  rows: PaneRows;
  offset: number;
  selRef: RefObject<Selection>;
  setSel: Dispatch<SetStateAction<Selection>>;
}

export function useRectSelection({ body, rows, offset, selRef, setSel }: RectSelectionOptions) {
  const rect = useRef<Drawing | null>(null);
  const [box, setBox] = useState<{ top: number; left: number; width: number; height: number } | null>(null);

  const update = (clientX: number, clientY: number) => {
    const r = rect.current;
    const el = body.current;
    if (!r || !el) return;
    const bounds = el.getBoundingClientRect();
    const y0 = r.y;
    const y1 = clientY - bounds.top + el.scrollTop;
    const x1 = clientX - bounds.left;
    setBox({ top: Math.min(y0, y1), left: Math.min(r.x, x1), width: Math.abs(x1 - r.x), height: Math.abs(y1 - y0) });
    const first = Math.max(offset, Math.floor(Math.min(y0, y1) / ROW_HEIGHT));
    const last = Math.min(rows.total - 1, Math.floor(Math.max(y0, y1) / ROW_HEIGHT));
    const names: string[] = [];
    for (let k = first; k <= last; k++) {
      const e = rows.entryAt(k);
      if (e) names.push(e.name);
    }
    setSel(rectSelection(r.start, names, r.mode));
  };

  const onPointerDown = (ev: PointerEvent<HTMLDivElement>) => {
    if (ev.button !== 0 || (ev.target as HTMLElement).closest(".file-row")) return;
    const el = body.current!;
    const bounds = el.getBoundingClientRect();
    const mode: RectMode = ev.ctrlKey || ev.metaKey ? "toggle" : ev.shiftKey ? "add" : "replace";
    rect.current = { x: ev.clientX - bounds.left, y: ev.clientY - bounds.top + el.scrollTop, start: selRef.current, mode, drawing: false, lastY: ev.clientY, frame: 0 };
    el.setPointerCapture(ev.pointerId);
  };

  const onPointerMove = (ev: PointerEvent<HTMLDivElement>) => {
    const r = rect.current;
    const el = body.current;
    if (!r || !el) return;
    const bounds = el.getBoundingClientRect();
    if (!r.drawing && Math.hypot(ev.clientX - bounds.left - r.x, ev.clientY - bounds.top + el.scrollTop - r.y) < DRAW_THRESHOLD) return;
    r.drawing = true;
    r.lastY = ev.clientY;
    update(ev.clientX, ev.clientY);
    if (!r.frame) {
      const tick = () => {
        const cur = rect.current;
        if (!cur || !body.current) return;
        const b = body.current.getBoundingClientRect();
        const step = cur.lastY < b.top + EDGE ? -EDGE_SCROLL : cur.lastY > b.bottom - EDGE ? EDGE_SCROLL : 0;
        if (step) {
          body.current.scrollTop += step;
          update(ev.clientX, cur.lastY);
        }
        cur.frame = requestAnimationFrame(tick);
      };
      r.frame = requestAnimationFrame(tick);
    }
  };

  const onPointerEnd = (ev: PointerEvent<HTMLDivElement>) => {
    const r = rect.current;
    if (!r) return;
    if (r.frame) cancelAnimationFrame(r.frame);
    rect.current = null;
    setBox(null);
    body.current?.releasePointerCapture(ev.pointerId);
    if (!r.drawing && r.mode === "replace") setSel(emptySelection);
  };

  /** Ends a rectangle being drawn, keeping its selection; false when none was. */
  const cancel = (): boolean => {
    const r = rect.current;
    if (!r) return false;
    if (r.frame) cancelAnimationFrame(r.frame);
    rect.current = null;
    setBox(null);
    return true;
  };

  return { box, onPointerDown, onPointerMove, onPointerEnd, cancel };
}
