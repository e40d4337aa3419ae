// File drags between panes: what a drag carries and where a drop means
// something. A drop is taken only from the other pane of the same tab (a
// transfer) or within one pane (a move); anything else is refused, so a drag
// from another tab's remote pane can never become a move on this tab's host.

import type { PaneKind } from "../bridge/generated";
import { joinPath } from "./cells";

export type { PaneKind };

export const DRAG_TYPE = "application/x-shellwick-files";

/** Where a drag comes from and what it holds. */
export interface DragSource {
  window: string;
  tab: string;
  session: string;
  pane: PaneKind;
  /** The folder the names are in. */
  folder: string;
  sep: string;
  names: string[];
}

/** Where a drop lands: a pane and a folder in it. */
export interface DropPlace {
  window: string;
  tab: string;
  session: string;
  pane: PaneKind;
  folder: string;
}

export type DropAction = { kind: "upload" | "download" } | { kind: "move" } | null;

/** This page's identity for drags: drags from other windows are told apart by it. */
export const thisWindow = typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `w${Math.random()}`;

function sameFolder(a: string, b: string, sep: string): boolean {
  const trim = (p: string) => (p.length > 1 && p.endsWith(sep) ? p.slice(0, -1) : p);
  return trim(a) === trim(b);
}

export function dropAction(src: DragSource, at: DropPlace): DropAction {
  if (src.window !== at.window || src.tab !== at.tab || src.session !== at.session || src.names.length === 0) return null;
  if (src.pane !== at.pane) return { kind: src.pane === "local" ? "upload" : "download" };
  // Within one pane: a move, but never onto the folder the items are in, nor
  // into one of the dragged folders or anything below it.
  if (sameFolder(src.folder, at.folder, src.sep)) return null;
  for (const name of src.names) {
    const dragged = joinPath(src.folder, name, src.sep);
    if (sameFolder(dragged, at.folder, src.sep) || at.folder.startsWith(dragged + src.sep)) return null;
  }
  return { kind: "move" };
}

/** A drag of this window: its names in full come from `resolve` (a Ctrl+A selection isn't fetched yet). */
export type LocalDrag = DragSource & { resolve: () => Promise<string[]> };

/** The drag under way in this window; other windows' drags are known only at the drop. */
let current: LocalDrag | null = null;

export function startDrag(dt: DataTransfer, src: DragSource, resolve: () => Promise<string[]>): void {
  current = { ...src, resolve };
  dt.setData(DRAG_TYPE, JSON.stringify(src));
  dt.effectAllowed = "copyMove";
}

export function endDrag(): void {
  current = null;
}

export function currentDrag(): LocalDrag | null {
  return current;
}

/** The drag's source as the drop reads it; null when it isn't a file drag of this program. */
export function readDrop(dt: DataTransfer): DragSource | null {
  const raw = dt.getData(DRAG_TYPE);
  if (!raw) return null;
  try {
    const v = JSON.parse(raw) as Partial<DragSource>;
    if (
      typeof v.window !== "string" ||
      typeof v.tab !== "string" ||
      typeof v.session !== "string" ||
      (v.pane !== "local" && v.pane !== "remote") ||
      typeof v.folder !== "string" ||
      typeof v.sep !== "string" ||
      !Array.isArray(v.names) ||
      !v.names.every((n) => typeof n === "string")
    ) {
      return null;
    }
    return v as DragSource;
  } catch {
    return null;
  }
}
