// The height of the file area in a tab's split layout, kept as a preference.

export const PANE_HEIGHTS_PREF = "shellwick.filePaneHeights";

export interface PaneHeights {
  /** The file area's height in pixels below the terminal; absent until dragged. */
  split?: number;
}

export function readPaneHeights(stored: string | null): PaneHeights {
  try {
    const v = stored ? (JSON.parse(stored) as { split?: unknown }) : null;
    return typeof v?.split === "number" && Number.isFinite(v.split) && v.split > 0 ? { split: Math.round(v.split) } : {};
  } catch {
    return {};
  }
}

/** Room the terminal and the file area each keep. */
export const MIN_TERMINAL = 96;
export const MIN_FILES = 180;

/** A dragged or stored height within the tab body: both parts keep their room. */
export function clampSplit(height: number, bodyHeight: number): number {
  const max = Math.max(MIN_FILES, bodyHeight - MIN_TERMINAL);
  return Math.min(max, Math.max(MIN_FILES, Math.round(height)));
}
