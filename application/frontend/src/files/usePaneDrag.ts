// Drags out of and into a pane. A drag carries the selection (the dragged
// row first becomes the selection when it was not in it); a drop onto a
// folder of the same pane moves, a drop from the tab's other pane
// transfers, and anything else is refused (see drag.ts).

import { useState, type Dispatch, type DragEvent, type RefObject, type SetStateAction } from "react";
import { TransferService, type Entry } from "../bridge/generated";
import { currentDrag, dropAction, endDrag, readDrop, startDrag, thisWindow, DRAG_TYPE, type DropPlace, type PaneKind } from "./drag";
import { isSelected, only, resolveSelection, type Selection } from "./selection";
import { toastError } from "./toastError";
import type { PaneActions } from "./usePaneActions";
import type { PaneNavigation } from "./usePaneNavigation";

export interface PaneDragOptions {
  kind: PaneKind;
  sessionId: string;
  tabKey: string;
  nav: PaneNavigation;
  actions: PaneActions;
  selRef: RefObject<Selection>;
  setSel: Dispatch<SetStateAction<Selection>>;
}

export function usePaneDrag({ kind, sessionId, tabKey, nav, actions, selRef, setSel }: PaneDragOptions) {
  const { listing, path, sep } = nav;
  const { partialOf, moveInto } = actions;
  /** The folder a drag is over and may drop into, drawn as the drop target. */
  const [dropFolder, setDropFolder] = useState<string | null>(null);

  const place = (folder: string): DropPlace => ({ window: thisWindow, tab: tabKey, session: sessionId, pane: kind, folder });

  const onRowDragStart = (ev: DragEvent, index: number, entry: Entry) => {
    if (partialOf(entry.name)) {
      ev.preventDefault();
      return;
    }
    let s = selRef.current;
    if (!isSelected(s, entry.name)) {
      s = only(entry.name, index);
      setSel(s);
    }
    const known = s.all ? [] : [...s.names].filter((n) => !partialOf(n));
    const snapshot = s;
    startDrag(ev.dataTransfer, { window: thisWindow, tab: tabKey, session: sessionId, pane: kind, folder: path, sep, names: s.all ? [entry.name] : known }, async () =>
      (await resolveSelection(snapshot, () => listing.allNames())).filter((n) => !partialOf(n)),
    );
  };

  const dragOver = (ev: DragEvent, folder: string) => {
    if (!ev.dataTransfer.types.includes(DRAG_TYPE)) return;
    const src = currentDrag();
    const action = src ? dropAction(src, place(folder)) : null;
    ev.stopPropagation();
    if (!action) {
      ev.dataTransfer.dropEffect = "none";
      return;
    }
    ev.preventDefault();
    ev.dataTransfer.dropEffect = action.kind === "move" ? "move" : "copy";
    setDropFolder(folder);
  };

  const drop = async (ev: DragEvent, folder: string) => {
    ev.preventDefault();
    ev.stopPropagation();
    setDropFolder(null);
    const src = readDrop(ev.dataTransfer);
    if (!src) return;
    const action = dropAction(src, place(folder));
    if (!action) return;
    const local = currentDrag();
    const names = local && local.window === src.window ? await local.resolve() : src.names;
    endDrag();
    if (names.length === 0) return;
    if (action.kind === "move") await moveInto(names, src.folder, folder);
    else TransferService.Enqueue({ sessionId, direction: action.kind, srcDir: src.folder, paths: names, dstDir: folder }).catch(toastError);
  };

  return { dropFolder, onRowDragStart, dragOver, drop, leave: () => setDropFolder(null) };
}

export type PaneDrag = ReturnType<typeof usePaneDrag>;
