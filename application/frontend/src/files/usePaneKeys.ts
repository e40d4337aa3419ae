// A pane's keys and clicks: the arrows move the focus (Shift extends the
// selection), Ctrl+A selects all, Enter opens, Backspace goes up, F2
// renames, Delete asks to delete, Escape ends a rectangle or clears the
// selection, and typed letters jump to the next name that starts with them.
// Clicks select rows (Ctrl toggles, Shift selects a range), and the mouse's
// back and forward buttons move in the history.

import { useRef, type Dispatch, type KeyboardEvent, type MouseEvent, type RefObject, type SetStateAction } from "react";
import { FSService, type Entry } from "../bridge/generated";
import {
  clickRow,
  emptySelection,
  movedFocus,
  only,
  rangeBounds,
  selectAll,
  selectRange,
  selectionSize,
  typeAhead,
  type Selection,
  type TypeAhead,
} from "./selection";
import type { PaneActions } from "./usePaneActions";
import type { PaneNavigation, PaneRows } from "./usePaneNavigation";

export interface PaneKeysOptions {
  nav: PaneNavigation;
  rows: PaneRows;
  actions: PaneActions;
  sel: Selection;
  selRef: RefObject<Selection>;
  setSel: Dispatch<SetStateAction<Selection>>;
  renaming: string | null;
  setRenaming: Dispatch<SetStateAction<string | null>>;
  root: RefObject<HTMLElement | null>;
  /** Ends a selection rectangle being drawn; false when none was. */
  cancelRect: () => boolean;
}

export function usePaneKeys({ nav, rows, actions, sel, selRef, setSel, renaming, setRenaming, root, cancelRect }: PaneKeysOptions) {
  const { listing, snap, offset, history, goUp, goBack, goForward } = nav;
  const { virtualizer, total, entryAt } = rows;
  const typed = useRef<TypeAhead | null>(null);

  const selectRowsTo = async (index: number, add: boolean) => {
    const entry = entryAt(index);
    if (!entry) return;
    const [from, to] = rangeBounds(selRef.current, index);
    // ".." is never part of a selection.
    const names = await listing.names(Math.max(0, from - offset), to - offset);
    setSel((s) => selectRange(s, names, entry.name, index, add));
  };

  const onRowClick = (ev: MouseEvent, index: number, entry: Entry) => {
    root.current?.querySelector<HTMLElement>(".file-body")?.focus();
    const toggle = ev.ctrlKey || ev.metaKey;
    if (ev.shiftKey) void selectRowsTo(index, toggle);
    else setSel((s) => clickRow(s, entry.name, index, { toggle }));
  };

  const moveFocus = async (step: number, extend: boolean) => {
    const next = movedFocus(selRef.current, step, total);
    if (next < offset) {
      if (offset && next === 0 && !extend) setSel({ ...emptySelection, focusIndex: 0 });
      return;
    }
    virtualizer.scrollToIndex(next);
    listing.ensure(next - offset, next - offset + 1);
    const [name] = await listing.names(next - offset, next - offset);
    if (name === undefined) return;
    if (extend) {
      const [from, to] = rangeBounds(selRef.current, next);
      const names = await listing.names(Math.max(0, from - offset), to - offset);
      setSel((s) => selectRange(s, names, name, next, false));
    } else setSel(only(name, next));
  };

  const jumpTo = async (key: string) => {
    const shown = listing.snapshot().info;
    if (!shown) return;
    const t = typeAhead(typed.current, key, Date.now(), selRef.current.focusIndex - offset);
    typed.current = t.state;
    try {
      const found = await FSService.Find(shown.id, t.prefix, t.from);
      if (found < 0) return;
      const [name] = await listing.names(found, found);
      if (name === undefined) return;
      virtualizer.scrollToIndex(found + offset);
      setSel(only(name, found + offset));
    } catch {
      // An outdated listing finds nothing; the next refresh brings a new one.
    }
  };

  const onKeyDown = (ev: KeyboardEvent<HTMLDivElement>) => {
    if (renaming !== null || ev.target !== ev.currentTarget) return;
    const primary = ev.ctrlKey || ev.metaKey;
    const focusEntry = sel.focusIndex >= 0 ? entryAt(sel.focusIndex) : undefined;
    let handled = true;
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") void moveFocus(ev.key === "ArrowDown" ? 1 : -1, ev.shiftKey);
    else if (primary && ev.key.toLowerCase() === "a") setSel((s) => selectAll(s));
    else if (ev.key === "Enter") {
      if (sel.focusIndex === 0 && offset) goUp();
      else if (focusEntry) actions.openEntry(focusEntry);
    } else if (ev.key === "Backspace") goUp();
    else if (ev.key === "F2") {
      if (selectionSize(sel, snap.count) === 1 && !sel.all) {
        const [name] = [...sel.names];
        if (name && !actions.partialOf(name)) setRenaming(name);
      }
    } else if (ev.key === "Delete") void actions.askDelete();
    else if (ev.key === "Escape") {
      // Escape ends a rectangle being drawn (its selection stays), else clears the selection.
      if (!cancelRect()) setSel(emptySelection);
    } else if (ev.key.length === 1 && !primary && !ev.altKey && ev.key !== " ") void jumpTo(ev.key);
    else handled = false;
    if (handled) ev.preventDefault();
  };

  const onMouseUp = (ev: MouseEvent) => {
    // The mouse's back and forward buttons.
    if (ev.button === 3 && history.back.length) goBack();
    else if (ev.button === 4 && history.forward.length) goForward();
    else return;
    ev.preventDefault();
  };

  return { onKeyDown, onRowClick, onMouseUp };
}
