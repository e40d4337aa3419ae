// A pane's selection, kept by name: rows move when a listing is updated
// (resolved links sort folders first) but a name stays the same row, so the
// selection, its anchor and its focus survive every update. Every operation
// returns a new selection and never mutates.

export interface Selection {
  /** Ctrl+A: every row of the listing, less `names`. */
  all: boolean;
  /** The chosen names, or with `all` the names taken out. */
  names: ReadonlySet<string>;
  /** Where a Shift range starts. */
  anchor: string | null;
  focus: string | null;
  /** The last known rows of the anchor and the focus; re-found after updates. */
  anchorIndex: number;
  focusIndex: number;
}

export const emptySelection: Selection = { all: false, names: new Set(), anchor: null, focus: null, anchorIndex: -1, focusIndex: -1 };

export function isSelected(sel: Selection, name: string): boolean {
  return sel.all ? !sel.names.has(name) : sel.names.has(name);
}

export function selectionSize(sel: Selection, rowCount: number): number {
  return sel.all ? Math.max(0, rowCount - sel.names.size) : sel.names.size;
}

export interface Modifiers {
  /** Ctrl, or Command on macOS. */
  toggle: boolean;
  shift: boolean;
}

/** A click on a row without Shift: it alone, or Ctrl toggles it. Shift clicks go through `selectRange`. */
export function clickRow(sel: Selection, name: string, index: number, mods: Pick<Modifiers, "toggle">): Selection {
  if (!mods.toggle) return { all: false, names: new Set([name]), anchor: name, focus: name, anchorIndex: index, focusIndex: index };
  const names = new Set(sel.names);
  if (names.has(name)) names.delete(name);
  else names.add(name);
  return { ...sel, names, anchor: name, focus: name, anchorIndex: index, focusIndex: index };
}

/** The rows a Shift range to `index` covers, from the anchor (or from the row itself without one). */
export function rangeBounds(sel: Selection, index: number): [number, number] {
  const from = sel.anchorIndex >= 0 ? sel.anchorIndex : index;
  return from <= index ? [from, index] : [index, from];
}

/**
 * A Shift range: `names` are the rows between the anchor and the focus row
 * (fetched by the caller). It replaces the selection, or with Ctrl adds to it;
 * the anchor stays.
 */
export function selectRange(sel: Selection, names: readonly string[], focus: string, focusIndex: number, add: boolean): Selection {
  const base = add ? sel : emptySelection;
  let next: Selection;
  if (base.all) {
    const out = new Set(base.names);
    for (const n of names) out.delete(n);
    next = { ...base, names: out };
  } else next = { ...base, all: false, names: new Set([...base.names, ...names]) };
  const anchor = sel.anchor ?? focus;
  const anchorIndex = sel.anchor ? sel.anchorIndex : focusIndex;
  return { ...next, anchor, anchorIndex, focus, focusIndex };
}

export function selectAll(sel: Selection): Selection {
  return { ...sel, all: true, names: new Set() };
}

/** A row chosen alone (keyboard moves, a context menu on an unselected row, a new item). */
export function only(name: string, index: number): Selection {
  return clickRow(emptySelection, name, index, { toggle: false });
}

/** Where Up or Down moves the focus: one row, kept within the listing. */
export function movedFocus(sel: Selection, step: number, rowCount: number): number {
  if (rowCount <= 0) return -1;
  if (sel.focusIndex < 0) return step > 0 ? 0 : rowCount - 1;
  return Math.min(rowCount - 1, Math.max(0, sel.focusIndex + step));
}

export type RectMode = "replace" | "add" | "toggle";

/**
 * The selection while a rectangle is drawn: `start` is the selection when
 * the drag began and `names` the rows the rectangle covers now.
 */
export function rectSelection(start: Selection, names: readonly string[], mode: RectMode): Selection {
  if (mode === "replace") return { ...emptySelection, names: new Set(names) };
  if (mode === "add") {
    if (start.all) {
      const out = new Set(start.names);
      for (const n of names) out.delete(n);
      return { ...start, names: out };
    }
    return { ...start, names: new Set([...start.names, ...names]) };
  }
  // Toggling flips each covered row against the starting selection.
  const out = new Set(start.names);
  for (const n of names) {
    if (out.has(n)) out.delete(n);
    else out.add(n);
  }
  return { ...start, names: out };
}

/**
 * After a listing update: the anchor and focus rows found again by name among
 * the rows fetched so far (`rowAt`); a name not fetched keeps its old row.
 */
export function refind(sel: Selection, indexOf: (name: string) => number): Selection {
  const anchorIndex = sel.anchor === null ? -1 : indexOf(sel.anchor);
  const focusIndex = sel.focus === null ? -1 : indexOf(sel.focus);
  if ((anchorIndex < 0 || anchorIndex === sel.anchorIndex) && (focusIndex < 0 || focusIndex === sel.focusIndex)) return sel;
  return {
    ...sel,
    anchorIndex: anchorIndex >= 0 ? anchorIndex : sel.anchorIndex,
    focusIndex: focusIndex >= 0 ? focusIndex : sel.focusIndex,
  };
}

/**
 * The selected names, in listing order where it matters: with `all`, every
 * name of the listing (fetched through `allNames`) less those taken out.
 */
export async function resolveSelection(sel: Selection, allNames: () => Promise<string[]>): Promise<string[]> {
  if (!sel.all) return [...sel.names];
  const names = await allNames();
  return names.filter((n) => !sel.names.has(n));
}

// ---- type-ahead -----------------------------------------------------------------

export interface TypeAhead {
  text: string;
  at: number;
}

/** How long typed letters keep adding to one search. */
export const TYPE_AHEAD_MS = 1000;

/**
 * A typed letter: the search text it makes and the row to search from. Keys
 * within a second add to the text; one letter repeated cycles through the
 * names that begin with it, so it searches for that letter after the focus.
 */
export function typeAhead(prev: TypeAhead | null, key: string, now: number, focusIndex: number): { state: TypeAhead; prefix: string; from: number } {
  const text = prev && now - prev.at <= TYPE_AHEAD_MS ? prev.text + key : key;
  const state = { text, at: now };
  const cycling = text.length > 1 && [...text].every((c) => c.toLowerCase() === key.toLowerCase());
  if (cycling || text.length === 1) return { state, prefix: key, from: focusIndex + 1 };
  // A longer search may still match the focused row.
  return { state, prefix: text, from: Math.max(0, focusIndex) };
}
