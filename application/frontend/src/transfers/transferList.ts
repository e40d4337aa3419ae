// One session's transfers as the page keeps them: the queue's snapshot,
// fetched once, merged with the "transfer:state", "transfer:progress" and
// "transfer:removed" events. The page listens before it asks for the
// snapshot, so events can arrive before the snapshot does; they are kept and
// replayed on top of it, which loses none of them.

import {
  TransferDirectionValues,
  TransferStateValues,
  type TransferItem,
  type TransferProgress,
} from "../bridge/generated";

/** A transfer item with the speed and time left of its latest progress report (running items only). */
export type LiveTransfer = TransferItem & { rate?: number; etaMs?: number };

export type TransferEvent =
  | { kind: "state"; items: readonly TransferItem[] }
  | { kind: "progress"; reports: readonly TransferProgress[] }
  | { kind: "removed"; ids: readonly string[] };

export interface TransferListState {
  sessionId: string;
  /** This session's items by id; the map's order is the queue order (the order items first appeared). */
  items: ReadonlyMap<string, LiveTransfer>;
  /** Events that arrived before the snapshot, oldest first; null once the snapshot is in. */
  pending: readonly TransferEvent[] | null;
}

export function startTransferList(sessionId: string): TransferListState {
  return { sessionId, items: new Map(), pending: [] };
}

/**
 * An item from a "transfer:state" event over what the page knew of it. While
 * the item stays running, its byte count never goes back (a state update can
 * be older than the last progress report) and the rate and time left stay; a
 * new run or a state other than running drops them.
 */
function mergeItem(known: LiveTransfer | undefined, update: TransferItem): LiveTransfer {
  const { rate: _rate, etaMs: _eta, ...fresh } = update as LiveTransfer;
  if (known?.state !== "running" || update.state !== "running") return fresh;
  const merged: LiveTransfer = { ...fresh, bytes: Math.max(known.bytes, update.bytes) };
  if (known.rate !== undefined) merged.rate = known.rate;
  if (known.etaMs !== undefined) merged.etaMs = known.etaMs;
  return merged;
}

/**
 * A progress report over a running item. Reports come from one ticker in
 * order, so the latest one's byte count wins (a run that starts over goes back
 * to zero). Reports for items that are not running are late and ignored.
 */
function withProgress(known: LiveTransfer, report: TransferProgress): LiveTransfer {
  const next: LiveTransfer = { ...known, bytes: report.bytes };
  if (report.total >= 0) next.size = report.total;
  if (report.rate > 0) next.rate = report.rate;
  else delete next.rate;
  if (report.etaMs >= 0) next.etaMs = report.etaMs;
  else delete next.etaMs;
  return next;
}

function applyToItems(
  items: ReadonlyMap<string, LiveTransfer>,
  sessionId: string,
  event: TransferEvent,
): ReadonlyMap<string, LiveTransfer> {
  let next: Map<string, LiveTransfer> | null = null;
  const writable = () => (next ??= new Map(items));
  switch (event.kind) {
    case "state":
      for (const update of event.items) {
        if (update.sessionId !== sessionId) continue;
        const map = writable();
        map.set(update.id, mergeItem(map.get(update.id), update));
      }
      break;
    case "progress":
      for (const report of event.reports) {
        const known = (next ?? items).get(report.id);
        if (known?.state !== "running") continue;
        writable().set(report.id, withProgress(known, report));
      }
      break;
    case "removed":
      for (const id of event.ids) {
        if ((next ?? items).has(id)) writable().delete(id);
      }
      break;
  }
  return next ?? items;
}

/** One event; before the snapshot it is also kept for the replay. */
export function applyTransferEvent(state: TransferListState, event: TransferEvent): TransferListState {
  const items = applyToItems(state.items, state.sessionId, event);
  if (state.pending) return { ...state, items, pending: [...state.pending, event] };
  return items === state.items ? state : { ...state, items };
}

/** The queue's snapshot (all sessions, in queue order) with the events that came while it was on its way. */
export function applySnapshot(state: TransferListState, snapshot: readonly TransferItem[]): TransferListState {
  let items: ReadonlyMap<string, LiveTransfer> = applyToItems(new Map(), state.sessionId, { kind: "state", items: snapshot });
  for (const event of state.pending ?? []) items = applyToItems(items, state.sessionId, event);
  return { ...state, items, pending: null };
}

/** The snapshot failed: keep what the events told, and follow them from now on. */
export function failSnapshot(state: TransferListState): TransferListState {
  return { ...state, pending: null };
}

// Reading the program's payloads. A malformed entry is left out rather than
// breaking the list; a missing number reads as zero.

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The value when it is one of `values`, else null. */
function oneOf<T extends string>(value: unknown, values: readonly T[]): T | null {
  return values.find((v) => v === value) ?? null;
}

function count(value: unknown, fallback = 0): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

/**
 * An item from the program, or null without an id or session, or without a
 * state and direction the page knows: the panel's rows, actions and the file
 * panes' refreshes are decided by those two, so an item they cannot place is
 * left out.
 */
export function asTransferItem(value: unknown): TransferItem | null {
  if (!isRecord(value)) return null;
  const { id, sessionId } = value;
  const state = oneOf(value.state, TransferStateValues);
  const direction = oneOf(value.direction, TransferDirectionValues);
  if (typeof id !== "string" || id === "" || typeof sessionId !== "string" || !state || !direction) return null;
  const item: TransferItem = {
    id,
    batchId: text(value.batchId),
    sessionId,
    direction,
    name: text(value.name),
    src: text(value.src),
    dst: text(value.dst),
    srcDir: text(value.srcDir),
    dstDir: text(value.dstDir),
    size: count(value.size),
    bytes: count(value.bytes),
    state,
    waiting: value.waiting === true,
    startedAt: text(value.startedAt),
    finishedAt: text(value.finishedAt),
    elapsedMs: count(value.elapsedMs),
  };
  if (isRecord(value.error)) {
    item.error = { code: text(value.error.code), message: text(value.error.message), retryable: value.error.retryable === true };
  }
  if (typeof value.wrote === "string") item.wrote = value.wrote;
  return item;
}

/** The list of a "transfer:state" event or of `Snapshot`; null when it is not a list. */
export function asTransferItems(value: unknown): TransferItem[] | null {
  if (!Array.isArray(value)) return null;
  return value.map(asTransferItem).filter((i): i is TransferItem => i !== null);
}

/** The reports of a "transfer:progress" event; entries without an id or byte count are left out. */
export function asProgressReports(value: unknown): TransferProgress[] {
  if (!Array.isArray(value)) return [];
  const reports: TransferProgress[] = [];
  for (const entry of value) {
    if (!isRecord(entry) || typeof entry.id !== "string" || typeof entry.bytes !== "number" || !Number.isFinite(entry.bytes)) continue;
    reports.push({ id: entry.id, bytes: entry.bytes, total: count(entry.total, -1), rate: count(entry.rate), etaMs: count(entry.etaMs, -1) });
  }
  return reports;
}

/** The ids of a "transfer:removed" event. */
export function asRemovedIds(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((id): id is string => typeof id === "string") : [];
}
