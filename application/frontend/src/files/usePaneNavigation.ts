// A pane's folder: the program's listing of it, the view options (sort,
// hidden files, filter), the back and forward history, and the rows drawn a
// screenful at a time. Moving to another folder clears the selection.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type Dispatch, type RefObject, type SetStateAction } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { FSService, on, type Entry, type Pane, type ViewOptions } from "../bridge/generated";
import { onCommand } from "../core/commands";
import type { PaneKind } from "./drag";
import { PaneListing } from "./listing";
import { emptySelection, refind, type Selection } from "./selection";

export const ROW_HEIGHT = 28;

const initialView: ViewOptions = { sort: "name", desc: false, hidden: false, filter: "" };

export type HistoryMove = "push" | "back" | "forward" | "replace";

export interface PaneNavigationOptions {
  kind: PaneKind;
  sessionId: string;
  active: boolean;
  sessionEnded: boolean;
  onFolder: (kind: PaneKind, folder: string, home: string) => void;
  /** A folder to show ("Show in folder"); a new `seq` asks again. */
  reveal: { path: string; seq: number } | null;
  root: RefObject<HTMLElement | null>;
  body: RefObject<HTMLDivElement | null>;
  setSel: Dispatch<SetStateAction<Selection>>;
  setRenaming: Dispatch<SetStateAction<string | null>>;
}

export function usePaneNavigation({ kind, sessionId, active, sessionEnded, onFolder, reveal, root, body, setSel, setRenaming }: PaneNavigationOptions) {
  const pane: Pane = useMemo(() => (kind === "remote" ? { kind, sessionId } : { kind }), [kind, sessionId]);
  const listing = useMemo(() => new PaneListing(FSService, pane), [pane]);
  useEffect(() => () => listing.dispose(), [listing]);
  const snap = useSyncExternalStore(listing.subscribe, listing.snapshot);
  const info = snap.info;
  const sep = info?.sep ?? "/";
  const path = info?.path ?? "";
  const atRoot = !info || info.path === info.parent;
  // The ".." row comes first below the top folder.
  const offset = atRoot ? 0 : 1;

  const [view, setView] = useState<ViewOptions>(initialView);
  const [history, setHistory] = useState<{ back: string[]; forward: string[] }>({ back: [], forward: [] });

  const go = useCallback(
    async (target: string, how: HistoryMove = "push") => {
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
    [listing, view, setSel, setRenaming, body],
  );

  const refresh = useCallback(() => {
    const current = listing.snapshot().info;
    void listing.open(current?.path ?? "", view, true);
  }, [listing, view]);

  const changeView = (next: ViewOptions) => {
    setView(next);
    void listing.setView(next);
  };

  const goUp = () => {
    if (info && !atRoot) void go(info.parent);
  };
  const goBack = () => {
    const to = history.back.at(-1);
    if (to !== undefined) void go(to, "back");
  };
  const goForward = () => {
    const to = history.forward.at(-1);
    if (to !== undefined) void go(to, "forward");
  };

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
  }, [active, refresh, root]);

  // Updates from the program: new rows, and rows found again by name.
  useEffect(() => on("listing:updated", (u) => u && listing.updated(u.id, u.count)), [listing]);
  useEffect(() => {
    setSel((s) =>
      refind(s, (name) => {
        const k = listing.indexOf(name);
        return k < 0 ? -1 : k + offset;
      }),
    );
  }, [snap.version, listing, offset, setSel]);

  return { pane, listing, snap, info, sep, path, atRoot, offset, view, changeView, history, go, goUp, goBack, goForward, refresh };
}

export type PaneNavigation = ReturnType<typeof usePaneNavigation>;

/**
 * The rows drawn for the pane's scroll position (the ".." row included),
 * with the listing asked for the entries they show.
 */
export function usePaneRows(nav: PaneNavigation, body: RefObject<HTMLDivElement | null>) {
  const { listing, snap, info, offset } = nav;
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

  /** The entry of a row index (".." counted), once fetched. */
  const entryAt = (index: number): Entry | undefined => listing.row(index - offset);

  return { virtualizer, items, total, entryAt };
}

export type PaneRows = ReturnType<typeof usePaneRows>;
