// Follows one session's transfers: subscribes to the queue's events first,
// then fetches its snapshot, and merges the two (transferList.ts).

import { useEffect, useMemo, useState } from "react";
import { TransferService, on } from "../bridge/generated";
import { showFailure, showToast } from "../core/store";
import { texts } from "../texts";
import {
  applySnapshot,
  applyTransferEvent,
  asProgressReports,
  asRemovedIds,
  asTransferItems,
  failSnapshot,
  startTransferList,
  type LiveTransfer,
  type TransferEvent,
} from "./transferList";

export type { LiveTransfer } from "./transferList";

/** The session's transfer items in queue order, kept up to date. */
export function useSessionTransfers(sessionId: string): LiveTransfer[] {
  const [list, setList] = useState(() => startTransferList(sessionId));

  useEffect(() => {
    let live = true;
    setList(startTransferList(sessionId));
    const apply = (event: TransferEvent) => setList((s) => applyTransferEvent(s, event));
    // Listen before fetching, so that no change falls between the two.
    const offs = [
      on("transfer:state", (payload) => {
        const items = asTransferItems(payload);
        if (items?.length) apply({ kind: "state", items });
      }),
      on("transfer:progress", (payload) => {
        const reports = asProgressReports(payload);
        if (reports.length) apply({ kind: "progress", reports });
      }),
      on("transfer:removed", (payload) => {
        const ids = asRemovedIds(payload);
        if (ids.length) apply({ kind: "removed", ids });
      }),
    ];
    TransferService.Snapshot().then(
      (snapshot) => {
        if (!live) return;
        const items = asTransferItems(snapshot);
        if (items) {
          setList((s) => applySnapshot(s, items));
        } else {
          // Not a list: keep what the events tell, and say that the rest is missing.
          setList(failSnapshot);
          showToast(texts.genericError, "error");
        }
      },
      (err: unknown) => {
        if (!live) return;
        setList(failSnapshot);
        showFailure(err);
      },
    );
    return () => {
      live = false;
      for (const off of offs) off();
    };
  }, [sessionId]);

  // The first render after a session change still holds the old session's list.
  const items = list.sessionId === sessionId ? list.items : null;
  return useMemo(() => (items ? [...items.values()] : []), [items]);
}
