// How a pane follows transfers: which state changes mean the shown folder
// holds something new, and how files dropped from the desktop become uploads.

import type { TransferDirection, TransferState } from "../bridge/generated";
import type { PaneKind } from "./drag";

/** The states a transfer enters that change what its destination folder holds. */
const REFRESHING: ReadonlySet<TransferState> = new Set(["running", "done", "failed", "canceled"]);

export interface FollowedTransfer {
  id: string;
  direction: TransferDirection;
  dst: string;
  state: TransferState;
}

/**
 * Whether the pane showing `path` must be read again: a transfer into this
 * pane's side, with its destination in that folder, changed to a state that
 * adds or removes a file there (its partial file when it starts, the file
 * when it ends). A transfer seen for the first time counts as no change, so
 * opening a tab does not re-read for transfers already under way.
 * `seen` keeps each transfer's last state between calls and is updated.
 */
export function refreshDue(
  seen: Map<string, TransferState>,
  transfers: readonly FollowedTransfer[],
  kind: PaneKind,
  path: string,
  sep: string,
): boolean {
  let due = false;
  const prefix = path.endsWith(sep) ? path : path + sep;
  for (const t of transfers) {
    const prev = seen.get(t.id);
    seen.set(t.id, t.state);
    const into = kind === "local" ? t.direction === "download" : t.direction === "upload";
    if (!into || prev === undefined || prev === t.state || !path) continue;
    if (t.dst.startsWith(prefix) && REFRESHING.has(t.state)) due = true;
  }
  return due;
}

/** Dropped paths (always "/"-separated, from the desktop) grouped by their folder, names in drop order. */
export function droppedByFolder(paths: readonly string[]): Map<string, string[]> {
  const byFolder = new Map<string, string[]>();
  for (const p of paths) {
    const at = p.lastIndexOf("/");
    const folder = at <= 0 ? "/" : p.slice(0, at);
    byFolder.set(folder, [...(byFolder.get(folder) ?? []), p.slice(at + 1)]);
  }
  return byFolder;
}
