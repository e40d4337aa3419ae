// What reaches a pane from outside it: a remote file's edit that failed,
// files dropped onto the remote pane from the desktop, and transfers that
// change the shown folder.

import { useEffect, useRef, useState } from "react";
import { TransferService, on, type FileEdited, type TransferState } from "../bridge/generated";
import type { LiveTransfer } from "../transfers/useTransfers";
import type { PaneKind } from "./drag";
import { droppedByFolder, refreshDue } from "./paneTransfers";
import type { PaneListing } from "./listing";
import { toastError } from "./toastError";

/** The shown folder is read again at most this often for transfers into it. */
const TRANSFER_REFRESH_MS = 500;

export interface PaneEventsOptions {
  kind: PaneKind;
  sessionId: string;
  active: boolean;
  listing: PaneListing;
  transfers: readonly LiveTransfer[];
  path: string;
  sep: string;
  refresh: () => void;
}

/** Follows the pane's outside events; returns the failed edit's message and the function that dismisses it. */
export function usePaneEvents({ kind, sessionId, active, listing, transfers, path, sep, refresh }: PaneEventsOptions) {
  const [editProblem, setEditProblem] = useState<string | null>(null);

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
      for (const [srcDir, names] of droppedByFolder(ev.paths)) {
        TransferService.Enqueue({ sessionId, direction: "upload", srcDir, paths: names, dstDir: ev.dir }).catch(toastError);
      }
    });
  }, [kind, sessionId, active, listing]);

  // Transfers into the shown folder: its partial file appears when one starts
  // and the file when it ends, so the pane is read again then.
  const seenStates = useRef(new Map<string, TransferState>());
  const refreshSoon = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    const due = refreshDue(seenStates.current, transfers, kind, path, sep);
    if (due && !refreshSoon.current) {
      refreshSoon.current = setTimeout(() => {
        refreshSoon.current = null;
        refresh();
      }, TRANSFER_REFRESH_MS);
    }
  }, [transfers, kind, path, sep, refresh]);
  useEffect(
    () => () => {
      if (refreshSoon.current) clearTimeout(refreshSoon.current);
    },
    [],
  );

  return { editProblem, dismissEditProblem: () => setEditProblem(null) };
}
