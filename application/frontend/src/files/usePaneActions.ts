// What a pane does with its rows: open, transfer to the other pane, delete,
// copy paths, rename, create, move, and the menus that offer these. An
// action on the selection first fetches every name in it, so it covers
// exactly what is selected; rows still being transferred are left out.

import { useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import { ArrowUpToLine, Download, FolderPlus, House, File as FileIcon, RefreshCw, Upload } from "lucide-react";
import { FSService, TransferService, type Entry } from "../bridge/generated";
import { errorText } from "../core/errors";
import { showToast } from "../core/store";
import type { MenuEntry } from "../ui";
import { deleteQuestion, joinPath, moveBlockedMessage, partialRow, validName, type PartialRow, type PartialSource } from "./cells";
import type { PaneKind } from "./drag";
import { fileTexts } from "./texts";
import { toastError } from "./toastError";
import type { PaneNavigation } from "./usePaneNavigation";
import { emptySelection, isSelected, only, resolveSelection, selectionSize, type Selection } from "./selection";

export type PaneDialog =
  | { kind: "name"; what: "folder" | "file" }
  | { kind: "delete"; names: string[]; title: string; message: string }
  | null;

export interface PaneActionsOptions {
  kind: PaneKind;
  sessionId: string;
  nav: PaneNavigation;
  partials: ReadonlyMap<string, PartialSource>;
  /** The other pane's folder: where Upload or Download puts the selection. */
  otherFolder: string | null;
  selRef: RefObject<Selection>;
  setSel: Dispatch<SetStateAction<Selection>>;
  setRenaming: Dispatch<SetStateAction<string | null>>;
}

export function usePaneActions({ kind, sessionId, nav, partials, otherFolder, selRef, setSel, setRenaming }: PaneActionsOptions) {
  const { pane, listing, snap, info, path, sep, atRoot, view, changeView, go, goUp, refresh } = nav;
  const [dialog, setDialog] = useState<PaneDialog>(null);

  /** The row of a file still being transferred here, or null for an ordinary file. */
  const partialOf = (name: string): PartialRow | null => partialRow(name, path, sep, partials);

  /** The selected names less rows still being transferred, fetched in full when needed. */
  const chosenNames = async (): Promise<string[]> => {
    const names = await resolveSelection(selRef.current, () => listing.allNames());
    return names.filter((n) => !partialOf(n));
  };

  const openEntry = (entry: Entry) => {
    if (partialOf(entry.name)) return;
    const target = joinPath(path, entry.name, sep);
    if (entry.isDir) void go(target);
    else if (kind === "local") FSService.Open(pane, target).catch(toastError);
    else FSService.Edit(pane, target).catch(toastError);
  };

  const transferChosen = async () => {
    if (otherFolder === null) return;
    const names = await chosenNames();
    if (names.length === 0) return;
    TransferService.Enqueue({
      sessionId,
      direction: kind === "local" ? "upload" : "download",
      srcDir: path,
      paths: names,
      dstDir: otherFolder,
    }).catch(toastError);
  };

  const askDelete = async () => {
    const names = await chosenNames();
    if (names.length === 0) return;
    const chosen = names.map((name) => {
      const e = listing.entry(name);
      return { name, isDir: e?.isDir ?? false, isLink: e?.isLink ?? false };
    });
    try {
      const inside = chosen.length > 1 ? await FSService.DeleteSummary(pane, path, names) : { files: 0, folders: 0, more: false };
      const q = deleteQuestion(chosen, inside, kind === "remote");
      setDialog({ kind: "delete", names, title: q.title, message: q.message });
    } catch (err) {
      toastError(err);
    }
  };

  /** Deletes what the delete question named; its dialog shows a failure. */
  const deleteNames = async (names: string[]) => {
    await FSService.Delete(pane, path, names);
    setSel(emptySelection);
    refresh();
  };

  const copyPaths = async () => {
    const names = await chosenNames();
    if (names.length === 0) return;
    try {
      await navigator.clipboard.writeText(names.map((n) => joinPath(path, n, sep)).join("\n"));
      showToast(names.length === 1 ? fileTexts.pathCopied : fileTexts.pathsCopied(names.length));
    } catch {
      showToast(fileTexts.copyFailed, "error");
    }
  };

  const rename = async (oldName: string, newName: string) => {
    setRenaming(null);
    if (!newName || newName === oldName) return;
    if (!validName(newName, sep)) {
      showToast(fileTexts.nameInvalid, "error");
      return;
    }
    try {
      await FSService.Rename(pane, joinPath(path, oldName, sep), joinPath(path, newName, sep));
      setSel(only(newName, -1));
      refresh();
    } catch (err) {
      toastError(err);
    }
  };

  /** Makes a folder or an empty file; its dialog shows a failure. */
  const create = async (what: "folder" | "file", name: string) => {
    const target = joinPath(path, name, sep);
    if (what === "folder") await FSService.Mkdir(pane, target);
    else await FSService.CreateFile(pane, target);
    setSel(only(name, -1));
    refresh();
  };

  /** Moves names within this pane's side; nothing is moved when a name already exists in the target. */
  const moveInto = async (names: string[], from: string, target: string) => {
    try {
      const existing = await FSService.Exists(pane, target, names);
      if (existing.length > 0) {
        showToast(moveBlockedMessage(existing, target, sep), "error");
        return;
      }
      let moved = 0;
      for (const name of names) {
        try {
          await FSService.Rename(pane, joinPath(from, name, sep), joinPath(target, name, sep));
          moved++;
        } catch (err) {
          const problem = errorText(err);
          if (problem) showToast(moved > 0 ? fileTexts.moveCutShort(moved, names.length, problem) : problem, "error");
          break;
        }
      }
    } catch (err) {
      toastError(err);
    }
    setSel(emptySelection);
    refresh();
  };

  const chooseFolder = () =>
    FSService.ChooseFolder(path).then((chosen) => {
      if (chosen) void go(chosen);
    }, toastError);

  // ---- menus ----

  const paneMenu = (): MenuEntry[] => [
    { label: fileTexts.up, icon: ArrowUpToLine, onSelect: atRoot ? undefined : goUp },
    { label: fileTexts.refresh("F5").replace(/ \(.*\)$/, ""), icon: RefreshCw, onSelect: refresh },
    { label: fileTexts.home, icon: House, onSelect: info && info.home && info.path !== info.home ? () => void go(info.home) : undefined },
    { label: fileTexts.showHidden, checked: view.hidden, onSelect: () => changeView({ ...view, hidden: !view.hidden }), testId: "pane-menu-hidden" },
    { label: fileTexts.newFolderMenu, icon: FolderPlus, onSelect: () => setDialog({ kind: "name", what: "folder" }), testId: "pane-menu-new-folder" },
    { label: fileTexts.newFileMenu, icon: FileIcon, onSelect: () => setDialog({ kind: "name", what: "file" }), testId: "pane-menu-new-file" },
  ];

  /** The menu of a row; a row outside the selection becomes the selection first. */
  const rowMenu = (index: number, entry: Entry): MenuEntry[] => {
    let s = selRef.current;
    if (!isSelected(s, entry.name)) {
      s = only(entry.name, index);
      setSel(s);
    }
    const count = selectionSize(s, snap.count);
    const single = count === 1;
    const transferring = partialOf(entry.name) !== null;
    const transferLabel = kind === "local" ? fileTexts.upload : fileTexts.download;
    const entries: MenuEntry[] = [
      { label: count > 1 ? fileTexts.withCount(transferLabel, count) : transferLabel, icon: kind === "local" ? Upload : Download, onSelect: otherFolder === null ? undefined : () => void transferChosen(), testId: "row-menu-transfer" },
    ];
    if (single && !transferring) {
      const target = joinPath(path, entry.name, sep);
      entries.push({ label: fileTexts.open, onSelect: () => openEntry(entry), testId: "row-menu-open" });
      if (kind === "remote" && !entry.isDir) entries.push({ label: fileTexts.edit, onSelect: () => FSService.Edit(pane, target).catch(toastError), testId: "row-menu-edit" });
      if (!entry.isDir) entries.push({ label: fileTexts.openWith, onSelect: () => FSService.OpenWith(pane, target).catch(toastError) });
      if (kind === "remote" && !entry.isDir) entries.push({ label: fileTexts.editWith, onSelect: () => FSService.EditWith(pane, target).catch(toastError) });
      entries.push({ label: fileTexts.rename, onSelect: () => setRenaming(entry.name), testId: "row-menu-rename" });
    }
    entries.push(
      { label: fileTexts.deleteMenu, danger: true, onSelect: transferring && single ? undefined : () => void askDelete(), testId: "row-menu-delete" },
      { label: single ? fileTexts.copyPath : fileTexts.copyPaths, onSelect: () => void copyPaths(), testId: "row-menu-copy-path" },
      "separator",
      ...paneMenu(),
    );
    return entries;
  };

  return {
    dialog,
    setDialog,
    partialOf,
    chosenNames,
    openEntry,
    transferChosen,
    askDelete,
    deleteNames,
    rename,
    create,
    moveInto,
    chooseFolder,
    paneMenu,
    rowMenu,
  };
}

export type PaneActions = ReturnType<typeof usePaneActions>;
