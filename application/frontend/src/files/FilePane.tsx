// One file pane: a folder of this computer or of the tab's server, listed
// through the program's listings and shown a screenful of rows at a time.
// The selection is kept by name (see selection.ts); acting on it first
// fetches every name in it, so an action covers exactly what is selected.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type DragEvent, type KeyboardEvent, type MouseEvent, type PointerEvent } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowLeft, ArrowRight, ArrowUpToLine, Download, Folder, FolderInput, FolderPlus, House, File as FileIcon, RefreshCw, Upload } from "lucide-react";
import { FSService, TransferService, on, type Entry, type FileEdited, type Pane, type SortKey, type ViewOptions } from "../bridge/generated";
import { errorText } from "../core/errors";
import { onCommand } from "../core/commands";
import { showToast } from "../core/store";
import { StopTransfersButton } from "../transfers/StopTransfers";
import type { LiveTransfer } from "../transfers/useTransfers";
import { Button, ConfirmDialog, IconButton, Menu, useMenu, type MenuEntry } from "../ui";
import { columnSetFor, columnSets, deleteQuestion, joinPath, moveBlockedMessage, partialRow, resolveTyped, validName, type PartialSource } from "./cells";
import { Cell } from "./FileCell";
import { useColumnWidths } from "./useColumnWidths";
import { dropAction, endDrag, currentDrag, readDrop, startDrag, thisWindow, DRAG_TYPE, type DropPlace, type PaneKind } from "./drag";
import { PaneListing } from "./listing";
import { NameDialog } from "./NameDialog";
import { PathBox } from "./PathBox";
import {
  clickRow,
  emptySelection,
  isSelected,
  movedFocus,
  only,
  rangeBounds,
  rectSelection,
  refind,
  resolveSelection,
  selectAll,
  selectRange,
  selectionSize,
  typeAhead,
  type RectMode,
  type Selection,
  type TypeAhead,
} from "./selection";
import { fileTexts } from "./texts";

export const ROW_HEIGHT = 28;
const EDGE = 24;
const EDGE_SCROLL = 20;

export interface FilePaneProps {
  kind: PaneKind;
  /** The tab's session: the remote pane's files, and every transfer's session. */
  sessionId: string;
  tabKey: string;
  active: boolean;
  /** The session has ended: the remote pane says so instead of listing. */
  sessionEnded: boolean;
  transfers: readonly LiveTransfer[];
  /** Unfinished transfers by destination path: their partial files show as such. */
  partials: ReadonlyMap<string, PartialSource>;
  /** The other pane's folder: where Upload or Download puts the selection. */
  otherFolder: string | null;
  onFolder: (kind: PaneKind, folder: string, home: string) => void;
  /** A folder to show ("Show in folder"); a new `seq` asks again. */
  reveal: { path: string; seq: number } | null;
}

/** The transfer states that change what a destination folder holds. */
const refreshingStates = new Set(["running", "done", "failed", "canceled"]);

const initialView: ViewOptions = { sort: "name", desc: false, hidden: false, filter: "" };

type PaneDialog =
  | { kind: "name"; what: "folder" | "file" }
  | { kind: "delete"; names: string[]; title: string; message: string }
  | null;

export function FilePane(props: FilePaneProps) {
  const { kind, sessionId, tabKey, active, sessionEnded, transfers, partials, otherFolder, onFolder, reveal } = props;
  const pane: Pane = useMemo(() => (kind === "remote" ? { kind, sessionId } : { kind }), [kind, sessionId]);
  const listing = useMemo(() => new PaneListing(FSService, pane), [pane]);
  useEffect(() => () => listing.dispose(), [listing]);
  const snap = useSyncExternalStore(listing.subscribe, listing.snapshot);
  const info = snap.info;
  const sep = info?.sep ?? "/";
  const path = info?.path ?? "";
  const atRoot = !info || info.path === info.parent;
  const offset = atRoot ? 0 : 1;

  const [view, setView] = useState<ViewOptions>(initialView);
  const [history, setHistory] = useState<{ back: string[]; forward: string[] }>({ back: [], forward: [] });
  const [sel, setSel] = useState<Selection>(emptySelection);
  const selRef = useRef(sel);
  selRef.current = sel;
  const [renaming, setRenaming] = useState<string | null>(null);
  const [dialog, setDialog] = useState<PaneDialog>(null);
  const [editProblem, setEditProblem] = useState<string | null>(null);
  const [dropFolder, setDropFolder] = useState<string | null>(null);
  const menu = useMenu();
  const root = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const typed = useRef<TypeAhead | null>(null);

  // ---- navigation ------------------------------------------------------------

  const go = useCallback(
    async (target: string, how: "push" | "back" | "forward" | "replace" = "push") => {
      const from = listing.snapshot().info?.path;
      const shown = await listing.open(target, view, false);
      if (!shown) return false;
      const now = listing.snapshot().info!;
      setSel(emptySelection);
      setRenaming(null);
      body.current?.scrollTo({ top: 0 });
      if (from !== undefined && from !== now.path) {
        setHistory((h) => {
          if (how === "back") return { back: h.back.slice(0, -1), forward: [...h.forward, from] };
          if (how === "forward") return { back: [...h.back, from], forward: h.forward.slice(0, -1) };
          if (how === "push") return { back: [...h.back, from], forward: [] };
          return h;
        });
      }
      return true;
    },
    [listing, view],
  );

  const refresh = useCallback(() => {
    const current = listing.snapshot().info;
    void listing.open(current?.path ?? "", view, true);
  }, [listing, view]);

  // The home folder first; a later session end is shown, not listed.
  useEffect(() => {
    if (kind === "remote" && sessionEnded) return;
    void listing.open("", view, false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listing]);

  useEffect(() => {
    if (info) onFolder(kind, info.path, info.home);
  }, [info, kind, onFolder]);

  // Each request is followed once (`go` changes with the view options).
  const revealed = useRef(0);
  useEffect(() => {
    if (!reveal || reveal.seq === revealed.current) return;
    revealed.current = reveal.seq;
    void go(reveal.path);
  }, [reveal, go]);

  useEffect(() => {
    if (!active) return;
    return onCommand("files.refresh", () => {
      if (root.current?.contains(document.activeElement)) refresh();
    });
  }, [active, refresh]);

  // Updates from the program: new rows, and rows found again by name.
  useEffect(() => on("listing:updated", (u) => u && listing.updated(u.id, u.count)), [listing]);
  useEffect(() => {
    setSel((s) => refind(s, (name) => {
      const k = listing.indexOf(name);
      return k < 0 ? -1 : k + offset;
    }));
  }, [snap.version, listing, offset]);

  useEffect(() => {
    if (kind !== "remote") return;
    return on("file:edited", (ev: FileEdited) => {
      if (ev?.sessionId === sessionId && ev.error) setEditProblem(ev.error);
    });
  }, [kind, sessionId]);

  // Files dropped from the desktop onto this remote pane are uploaded into its folder.
  useEffect(() => {
    if (kind !== "remote") return;
    return on("files:dropped", (ev) => {
      if (!ev || ev.sessionId !== sessionId || !active || ev.dir !== listing.snapshot().info?.path) return;
      const byFolder = new Map<string, string[]>();
      for (const p of ev.paths) {
        const at = p.lastIndexOf("/");
        const folder = at <= 0 ? "/" : p.slice(0, at);
        byFolder.set(folder, [...(byFolder.get(folder) ?? []), p.slice(at + 1)]);
      }
      for (const [srcDir, names] of byFolder) {
        TransferService.Enqueue({ sessionId, direction: "upload", srcDir, paths: names, dstDir: ev.dir }).catch(toastError);
      }
    });
  }, [kind, sessionId, active, listing]);

  // Transfers into the shown folder: its partial file appears when one starts
  // and the file when it ends, so the pane is read again then (at most twice a second).
  const seenStates = useRef(new Map<string, string>());
  const refreshSoon = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    let due = false;
    for (const t of transfers) {
      const prev = seenStates.current.get(t.id);
      seenStates.current.set(t.id, t.state);
      const into = kind === "local" ? t.direction === "download" : t.direction === "upload";
      if (!into || prev === undefined || prev === t.state || !path) continue;
      if (t.dst.startsWith(path.endsWith(sep) ? path : path + sep) && refreshingStates.has(t.state)) due = true;
    }
    if (due && !refreshSoon.current) {
      refreshSoon.current = setTimeout(() => {
        refreshSoon.current = null;
        refresh();
      }, 500);
    }
  }, [transfers, kind, path, sep, refresh]);
  useEffect(() => () => {
    if (refreshSoon.current) clearTimeout(refreshSoon.current);
  }, []);

  const changeView = (next: ViewOptions) => {
    setView(next);
    void listing.setView(next);
  };

  // ---- rows ----------------------------------------------------------------------

  const total = snap.count + offset;
  const virtualizer = useVirtualizer({
    count: info && !snap.problem ? total : 0,
    getScrollElement: () => body.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
  });
  const items = virtualizer.getVirtualItems();
  const firstShown = items[0]?.index ?? 0;
  const lastShown = items.at(-1)?.index ?? -1;
  useEffect(() => {
    listing.ensure(firstShown - offset, lastShown - offset + 1);
  }, [listing, firstShown, lastShown, offset, snap.generation]);

  const entryAt = (index: number): Entry | undefined => listing.row(index - offset);
  const partialOf = (name: string) => partialRow(name, path, sep, partials);

  /** The selected names less rows still being transferred, fetched in full when needed. */
  const chosenNames = async (): Promise<string[]> => {
    const names = await resolveSelection(selRef.current, () => listing.allNames());
    return names.filter((n) => !partialOf(n));
  };

  // ---- acting on rows ------------------------------------------------------------

  const openEntry = (entry: Entry) => {
    if (partialOf(entry.name)) return;
    const target = joinPath(path, entry.name, sep);
    if (entry.isDir) void go(target);
    else if (kind === "local") FSService.Open(pane, target).catch(toastError);
    else FSService.Edit(pane, target).catch(toastError);
  };

  const goUp = () => {
    if (info && !atRoot) void go(info.parent);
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

  const create = async (what: "folder" | "file", name: string) => {
    const target = joinPath(path, name, sep);
    if (what === "folder") await FSService.Mkdir(pane, target);
    else await FSService.CreateFile(pane, target);
    setSel(only(name, -1));
    refresh();
  };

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

  // ---- mouse and keys -------------------------------------------------------------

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
    const info_ = listing.snapshot().info;
    if (!info_) return;
    const t = typeAhead(typed.current, key, Date.now(), selRef.current.focusIndex - offset);
    typed.current = t.state;
    try {
      const found = await FSService.Find(info_.id, t.prefix, t.from);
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
      else if (focusEntry) openEntry(focusEntry);
    } else if (ev.key === "Backspace") goUp();
    else if (ev.key === "F2") {
      if (selectionSize(sel, snap.count) === 1 && !sel.all) {
        const [name] = [...sel.names];
        if (name && !partialOf(name)) setRenaming(name);
      }
    } else if (ev.key === "Delete") void askDelete();
    else if (ev.key === "Escape") {
      // Escape ends a rectangle being drawn (its selection stays), else clears the selection.
      const r = rect.current;
      if (r) {
        if (r.frame) cancelAnimationFrame(r.frame);
        rect.current = null;
        setRectBox(null);
      } else setSel(emptySelection);
    }
    else if (ev.key.length === 1 && !primary && !ev.altKey && ev.key !== " ") void jumpTo(ev.key);
    else handled = false;
    if (handled) ev.preventDefault();
  };

  const onMouseUp = (ev: MouseEvent) => {
    // The mouse's back and forward buttons.
    if (ev.button === 3 && history.back.length) void go(history.back.at(-1)!, "back");
    else if (ev.button === 4 && history.forward.length) void go(history.forward.at(-1)!, "forward");
    else return;
    ev.preventDefault();
  };

  // A selection rectangle drawn from empty space.
  const rect = useRef<{ x: number; y: number; start: Selection; mode: RectMode; drawing: boolean; lastY: number; frame: number } | null>(null);
  const [rectBox, setRectBox] = useState<{ top: number; left: number; width: number; height: number } | null>(null);

  const updateRect = (clientX: number, clientY: number) => {
    const r = rect.current;
    const el = body.current;
    if (!r || !el) return;
    const box = el.getBoundingClientRect();
    const y0 = r.y;
    const y1 = clientY - box.top + el.scrollTop;
    const x1 = clientX - box.left;
    setRectBox({ top: Math.min(y0, y1), left: Math.min(r.x, x1), width: Math.abs(x1 - r.x), height: Math.abs(y1 - y0) });
    const first = Math.max(offset, Math.floor(Math.min(y0, y1) / ROW_HEIGHT));
    const last = Math.min(total - 1, Math.floor(Math.max(y0, y1) / ROW_HEIGHT));
    const names: string[] = [];
    for (let k = first; k <= last; k++) {
      const e = entryAt(k);
      if (e) names.push(e.name);
    }
    setSel(rectSelection(r.start, names, r.mode));
  };

  const onBodyPointerDown = (ev: PointerEvent<HTMLDivElement>) => {
    if (ev.button !== 0 || (ev.target as HTMLElement).closest(".file-row")) return;
    const el = body.current!;
    const box = el.getBoundingClientRect();
    const mode: RectMode = ev.ctrlKey || ev.metaKey ? "toggle" : ev.shiftKey ? "add" : "replace";
    rect.current = { x: ev.clientX - box.left, y: ev.clientY - box.top + el.scrollTop, start: selRef.current, mode, drawing: false, lastY: ev.clientY, frame: 0 };
    el.setPointerCapture(ev.pointerId);
  };

  const onBodyPointerMove = (ev: PointerEvent<HTMLDivElement>) => {
    const r = rect.current;
    const el = body.current;
    if (!r || !el) return;
    const box = el.getBoundingClientRect();
    if (!r.drawing && Math.hypot(ev.clientX - box.left - r.x, ev.clientY - box.top + el.scrollTop - r.y) < 4) return;
    r.drawing = true;
    r.lastY = ev.clientY;
    updateRect(ev.clientX, ev.clientY);
    // Near an edge the list scrolls while the rectangle is drawn.
    if (!r.frame) {
      const tick = () => {
        const cur = rect.current;
        if (!cur || !body.current) return;
        const b = body.current.getBoundingClientRect();
        const step = cur.lastY < b.top + EDGE ? -EDGE_SCROLL : cur.lastY > b.bottom - EDGE ? EDGE_SCROLL : 0;
        if (step) {
          body.current.scrollTop += step;
          updateRect(ev.clientX, cur.lastY);
        }
        cur.frame = requestAnimationFrame(tick);
      };
      r.frame = requestAnimationFrame(tick);
    }
  };

  const endRect = (ev: PointerEvent<HTMLDivElement>) => {
    const r = rect.current;
    if (!r) return;
    if (r.frame) cancelAnimationFrame(r.frame);
    rect.current = null;
    setRectBox(null);
    body.current?.releasePointerCapture(ev.pointerId);
    // A click on empty space clears the selection.
    if (!r.drawing && r.mode === "replace") setSel(emptySelection);
  };

  // ---- drags -------------------------------------------------------------------------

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

  // ---- menus ---------------------------------------------------------------------------

  const paneMenu = (): MenuEntry[] => [
    { label: fileTexts.up, icon: ArrowUpToLine, onSelect: atRoot ? undefined : goUp },
    { label: fileTexts.refresh("F5").replace(/ \(.*\)$/, ""), icon: RefreshCw, onSelect: refresh },
    { label: fileTexts.home, icon: House, onSelect: info && info.home && info.path !== info.home ? () => void go(info.home) : undefined },
    { label: fileTexts.showHidden, checked: view.hidden, onSelect: () => changeView({ ...view, hidden: !view.hidden }), testId: "pane-menu-hidden" },
    { label: fileTexts.newFolderMenu, icon: FolderPlus, onSelect: () => setDialog({ kind: "name", what: "folder" }), testId: "pane-menu-new-folder" },
    { label: fileTexts.newFileMenu, icon: FileIcon, onSelect: () => setDialog({ kind: "name", what: "file" }), testId: "pane-menu-new-file" },
  ];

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

  // ---- columns -------------------------------------------------------------------------

  const columnSet = columnSetFor(sep);
  const columns = columnSets[columnSet];
  const { widths, startResize } = useColumnWidths(columnSet);

  const sortBy = (key: SortKey) => changeView(view.sort === key ? { ...view, desc: !view.desc } : { ...view, sort: key, desc: false });
  const rowWidth = columns.reduce((sum, c) => sum + (widths[columnSet][c] ?? 0), 0);

  // ---- render -----------------------------------------------------------------------------

  const ended = kind === "remote" && sessionEnded;
  const problem = ended ? fileTexts.connectionEnded : snap.problem;
  const count = selectionSize(sel, snap.count);
  const transferLabel = kind === "local" ? fileTexts.upload : fileTexts.download;
  const side = kind === "local" ? fileTexts.local : fileTexts.remote;
  const canBack = history.back.length > 0;
  const canForward = history.forward.length > 0;
  const atHome = !info || !info.home || info.path === info.home;

  return (
    <section
      ref={root}
      className="file-pane"
      data-file-pane
      data-testid={`file-pane-${kind}`}
      data-path={path}
      data-count={snap.count}
      aria-label={fileTexts.paneLabel(side)}
      onMouseUp={onMouseUp}
    >
      <header className="file-pane-head">
        <span className="file-pane-title">{side}</span>
        <Button
          kind="secondary"
          icon={kind === "local" ? Upload : Download}
          disabled={count === 0 || otherFolder === null || ended}
          title={count === 0 ? fileTexts.selectFirst : undefined}
          data-testid={`pane-${kind}-transfer`}
          onClick={() => void transferChosen()}
        >
          {transferLabel}
        </Button>
      </header>
      <div className="file-toolbar">
        <IconButton icon={ArrowLeft} label={fileTexts.back} disabled={!canBack} onClick={() => void go(history.back.at(-1)!, "back")} />
        <IconButton icon={ArrowRight} label={fileTexts.forward} disabled={!canForward} onClick={() => void go(history.forward.at(-1)!, "forward")} />
        <IconButton icon={ArrowUpToLine} label={fileTexts.up} disabled={atRoot} data-testid={`pane-${kind}-up`} onClick={goUp} />
        <StopTransfersButton transfers={transfers as LiveTransfer[]} />
        <IconButton icon={RefreshCw} label={fileTexts.refresh("F5")} data-testid={`pane-${kind}-refresh`} onClick={refresh} />
        <IconButton icon={House} label={fileTexts.home} disabled={atHome} onClick={() => info && void go(info.home)} />
        <IconButton icon={FolderPlus} label={fileTexts.newFolder} data-testid={`pane-${kind}-new-folder`} disabled={!info || ended} onClick={() => setDialog({ kind: "name", what: "folder" })} />
        {kind === "local" && (
          <IconButton
            icon={FolderInput}
            label={fileTexts.changeFolder}
            onClick={() =>
              FSService.ChooseFolder(path).then((chosen) => {
                if (chosen) void go(chosen);
              }, toastError)
            }
          />
        )}
        <PathBox pane={pane} path={path} sep={sep} hidden={view.hidden} onOpen={(t) => void go(resolveTyped(t, info?.home ?? "", sep))} testId={`pane-${kind}-path`} />
        <input
          className="file-filter"
          type="search"
          aria-label={fileTexts.filterLabel}
          placeholder={fileTexts.filterPlaceholder}
          data-testid={`pane-${kind}-filter`}
          value={view.filter}
          onChange={(ev) => changeView({ ...view, filter: ev.target.value })}
        />
      </div>
      {editProblem && (
        <p className="error file-pane-problem" role="alert" data-testid="file-edit-error" onClick={() => setEditProblem(null)}>
          {editProblem}
        </p>
      )}
      <div className="file-table" aria-busy={snap.loading}>
        {/* A large server folder takes a moment to read: the bar shows it is on its way. */}
        {snap.loading && <div className="file-loading" role="progressbar" aria-label={fileTexts.loading} data-testid={`pane-${kind}-loading`} />}
        <div className="file-header" role="row" style={{ minWidth: rowWidth }}>
          {columns.map((c) => {
            const sortKey = c === "name" || c === "size" || c === "modified" ? c : null;
            const arrow = sortKey && view.sort === sortKey ? (view.desc ? " ↓" : " ↑") : "";
            return (
              <span key={c} role="columnheader" className={`file-cell col-${c}`} style={{ width: widths[columnSet][c] }} data-testid={`col-${c}`}>
                {sortKey ? (
                  <button type="button" className="col-sort" onClick={() => sortBy(sortKey)}>
                    {fileTexts.columns[c]}
                    {arrow}
                  </button>
                ) : (
                  <span className="col-label">{fileTexts.columns[c]}</span>
                )}
                <span className="col-resizer" role="separator" aria-label={fileTexts.resizeColumn(fileTexts.columns[c]!)} onPointerDown={(ev) => startResize(ev, c)} />
              </span>
            );
          })}
        </div>
        <div
          ref={body}
          className={`file-body${dropFolder === path ? " drop-target" : ""}`}
          tabIndex={0}
          role="grid"
          aria-multiselectable="true"
          data-testid={`pane-${kind}-rows`}
          data-session-id={kind === "remote" ? sessionId : undefined}
          data-drop-dir={kind === "remote" && info ? path : undefined}
          onKeyDown={onKeyDown}
          onPointerDown={onBodyPointerDown}
          onPointerMove={onBodyPointerMove}
          onPointerUp={endRect}
          onPointerCancel={endRect}
          onContextMenu={(ev) => {
            if ((ev.target as HTMLElement).closest(".file-row")) return;
            ev.preventDefault();
            menu.open({ x: ev.clientX, y: ev.clientY }, paneMenu());
          }}
          onDragOver={(ev) => info && dragOver(ev, path)}
          onDragLeave={() => setDropFolder(null)}
          onDrop={(ev) => info && void drop(ev, path)}
        >
          <div className="file-rows" style={{ height: problem ? 0 : virtualizer.getTotalSize(), minWidth: rowWidth }}>
            {!problem &&
              items.map((item) => {
                const style = { transform: `translateY(${item.start}px)`, height: ROW_HEIGHT };
                if (item.index < offset) {
                  return (
                    <div
                      key="parent"
                      className={`file-row parent-row${dropFolder === info?.parent ? " drop-target" : ""}${sel.focusIndex === 0 ? " focused" : ""}`}
                      style={style}
                      data-testid="file-row-parent"
                      onDoubleClick={goUp}
                      onDragOver={(ev) => info && dragOver(ev, info.parent)}
                      onDrop={(ev) => info && void drop(ev, info.parent)}
                    >
                      <span className="file-cell col-name" style={{ width: widths[columnSet].name }}>
                        <Folder size={15} aria-hidden="true" /> {fileTexts.parentRow}
                      </span>
                    </div>
                  );
                }
                const entry = entryAt(item.index);
                if (!entry) return <div key={item.key} className="file-row loading" style={style} />;
                const partial = partialOf(entry.name);
                const selected = isSelected(sel, entry.name);
                const folderPath = joinPath(path, entry.name, sep);
                return (
                  <div
                    key={item.key}
                    role="row"
                    aria-selected={selected}
                    className={`file-row${selected ? " selected" : ""}${sel.focusIndex === item.index ? " focused" : ""}${partial ? " partial" : ""}${entry.isDir && dropFolder === folderPath ? " drop-target" : ""}`}
                    style={style}
                    data-testid="file-row"
                    data-name={entry.name}
                    draggable={!partial && renaming !== entry.name}
                    onClick={(ev) => onRowClick(ev, item.index, entry)}
                    onDoubleClick={() => openEntry(entry)}
                    onContextMenu={(ev) => {
                      ev.preventDefault();
                      menu.open({ x: ev.clientX, y: ev.clientY }, rowMenu(item.index, entry));
                    }}
                    onDragStart={(ev) => onRowDragStart(ev, item.index, entry)}
                    onDragEnd={() => endDrag()}
                    onDragOver={entry.isDir && !partial ? (ev) => dragOver(ev, folderPath) : undefined}
                    onDrop={entry.isDir && !partial ? (ev) => void drop(ev, folderPath) : undefined}
                  >
                    {columns.map((c) => (
                      <Cell key={c} column={c} entry={entry} partial={partial} width={widths[columnSet][c] ?? 0} renaming={renaming === entry.name} onRename={(name) => void rename(entry.name, name)} />
                    ))}
                  </div>
                );
              })}
          </div>
          {/* Below the ".." row, which stays for going up and for drops. */}
          {problem ? (
            <p className="file-pane-empty error" role="alert" data-testid={`pane-${kind}-problem`}>
              {problem}
            </p>
          ) : info && snap.count === 0 ? (
            <p className="file-pane-empty" data-testid={`pane-${kind}-empty`}>
              {view.filter ? fileTexts.noMatches : fileTexts.emptyFolder}
            </p>
          ) : !info ? (
            <p className="file-pane-empty">{fileTexts.loading}</p>
          ) : null}
          {rectBox && <div className="select-rect" style={rectBox} />}
        </div>
      </div>
      {menu.menu && <Menu at={menu.menu.at} entries={menu.menu.entries} onClose={menu.close} />}
      {dialog?.kind === "name" && (
        <NameDialog
          title={dialog.what === "folder" ? fileTexts.newFolderTitle : fileTexts.newFileTitle}
          sep={sep}
          onSubmit={(name) => create(dialog.what, name)}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog?.kind === "delete" && (
        <ConfirmDialog
          title={dialog.title}
          confirmLabel={fileTexts.deleteButton}
          onConfirm={async () => {
            await FSService.Delete(pane, path, dialog.names);
            setSel(emptySelection);
            refresh();
          }}
          onClose={() => setDialog(null)}
        >
          <p data-testid="delete-message">{dialog.message}</p>
        </ConfirmDialog>
      )}
    </section>
  );
}

function toastError(err: unknown): void {
  const text = errorText(err);
  if (text) showToast(text, "error");
}
