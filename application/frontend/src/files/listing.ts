// One pane's open listing: the folder's `ListingInfo`, the rows fetched so
// far by index, and the calls that keep them current. Rows are fetched in
// blocks, only for what the pane shows; every reset (an update, a new view,
// another folder) starts a new generation, and replies of an older one are
// dropped, so a slow reply can never put stale rows on screen.

import type { Entry, ListingInfo, Pane, ViewOptions } from "../bridge/generated";
import { CANCELED } from "../bridge/client";
import { errorText } from "../core/errors";
import { fileTexts } from "./texts";

/** The listing calls of the program a pane uses (FSService's, replaceable in tests). */
export interface ListingApi {
  List(pane: Pane, path: string, options: ViewOptions, refresh: boolean, call?: { signal?: AbortSignal }): Promise<ListingInfo>;
  View(id: string, options: ViewOptions): Promise<number>;
  Rows(id: string, start: number, count: number): Promise<Entry[]>;
  Release(id: string): Promise<void>;
}

/** Rows are asked for in blocks of this many. */
export const BLOCK = 100;
/** The most rows one Rows call returns. */
export const MAX_ROWS_PER_CALL = 1000;

export interface ListingSnapshot {
  info: ListingInfo | null;
  /** Rows in the current view (the filter applied). */
  count: number;
  /** Why the folder isn't shown; null when it is. */
  problem: string | null;
  loading: boolean;
  /** Changes whenever rows arrive or are dropped. */
  version: number;
  /** Changes whenever the fetched rows are dropped (update, view, folder). */
  generation: number;
}

/** What a failed open says: nothing for the pane's own cancellations. */
export function listingProblem(err: unknown, ownCancel: boolean, remote: boolean): string | null {
  const code = (err as { code?: unknown } | null)?.code;
  if (code === CANCELED) {
    if (ownCancel) return null;
    // Not cancelled by the pane: the session under it went away.
    return remote ? fileTexts.connectionEnded : errorText({ code: "unknown" });
  }
  return errorText(err);
}

export class PaneListing {
  private snap: ListingSnapshot = { info: null, count: 0, problem: null, loading: false, version: 0, generation: 0 };
  private readonly rows = new Map<number, Entry>();
  /** The row of each fetched name: anchor and focus are found again after every block. */
  private readonly rowOf = new Map<string, number>();
  /** Every entry of this folder seen so far, by name: what a selection acts on. */
  private readonly byName = new Map<string, Entry>();
  private readonly pendingBlocks = new Set<number>();
  private opening: AbortController | null = null;
  private openToken = 0;
  private disposed = false;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly api: ListingApi,
    private readonly pane: Pane,
  ) {}

  snapshot = (): ListingSnapshot => this.snap;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<ListingSnapshot>): void {
    this.snap = { ...this.snap, ...patch, version: this.snap.version + 1 };
    for (const l of [...this.listeners]) l();
  }

  private reset(count: number, patch: Partial<ListingSnapshot> = {}): void {
    this.rows.clear();
    this.rowOf.clear();
    this.pendingBlocks.clear();
    this.set({ ...patch, count, generation: this.snap.generation + 1 });
  }

  row(index: number): Entry | undefined {
    return this.rows.get(index);
  }

  /** The last entry seen under a name in this folder. */
  entry(name: string): Entry | undefined {
    return this.byName.get(name);
  }

  /** The row of a name among the fetched rows, or -1. */
  indexOf(name: string): number {
    return this.rowOf.get(name) ?? -1;
  }

  /**
   * Opens a folder ("" is the home). Resolves true when it is shown; a newer
   * open or a failure resolves false, and the failure is the snapshot's problem.
   */
  async open(path: string, view: ViewOptions, refresh: boolean): Promise<boolean> {
    this.opening?.abort();
    const abort = new AbortController();
    this.opening = abort;
    const token = ++this.openToken;
    this.set({ loading: true });
    try {
      const info = await this.api.List(this.pane, path, view, refresh, { signal: abort.signal });
      if (token !== this.openToken || this.disposed) {
        void this.api.Release(info.id).catch(() => undefined);
        return false;
      }
      const old = this.snap.info;
      if (old && old.id !== info.id) void this.api.Release(old.id).catch(() => undefined);
      if (old?.path !== info.path) this.byName.clear();
      this.reset(info.count, { info, problem: null, loading: false });
      return true;
    } catch (err) {
      if (token !== this.openToken || this.disposed) return false;
      const problem = listingProblem(err, abort.signal.aborted, this.pane.kind === "remote");
      // A cancelled open leaves the folder that was shown.
      if (problem === null) this.set({ loading: false });
      else this.set({ loading: false, problem });
      return false;
    } finally {
      if (this.opening === abort) this.opening = null;
    }
  }

  /** New sort, hidden files or filter for the open folder. */
  async setView(view: ViewOptions): Promise<void> {
    const info = this.snap.info;
    if (!info) return;
    try {
      const count = await this.api.View(info.id, view);
      if (this.snap.info?.id === info.id) this.reset(count);
    } catch (err) {
      if (this.snap.info?.id === info.id) this.set({ problem: errorText(err) });
    }
  }

  /** The program changed the listing's entries ("listing:updated"). */
  updated(id: string, count: number): void {
    if (this.snap.info?.id === id) this.reset(count);
  }

  /** The rows in [start, end) that are not fetched yet are asked for. */
  ensure(start: number, end: number): void {
    const info = this.snap.info;
    if (!info) return;
    const last = Math.min(end, this.snap.count);
    for (let block = Math.floor(Math.max(0, start) / BLOCK); block * BLOCK < last; block++) {
      if (this.pendingBlocks.has(block) || this.rows.has(block * BLOCK)) continue;
      this.pendingBlocks.add(block);
      const generation = this.snap.generation;
      this.api.Rows(info.id, block * BLOCK, BLOCK).then(
        (entries) => {
          if (generation !== this.snap.generation || this.disposed) return;
          this.pendingBlocks.delete(block);
          entries.forEach((e, k) => {
            this.rows.set(block * BLOCK + k, e);
            this.rowOf.set(e.name, block * BLOCK + k);
            this.byName.set(e.name, e);
          });
          this.set({});
        },
        () => {
          // The block is asked for again the next time it is shown.
          if (generation === this.snap.generation) this.pendingBlocks.delete(block);
        },
      );
    }
  }

  /** The names of rows [from, to], fetching those not fetched yet. */
  async names(from: number, to: number): Promise<string[]> {
    const info = this.snap.info;
    if (!info || to < from) return [];
    const out: string[] = [];
    let k = Math.max(0, from);
    const end = Math.min(to, this.snap.count - 1);
    while (k <= end) {
      const have = this.rows.get(k);
      if (have) {
        out.push(have.name);
        k++;
        continue;
      }
      const count = Math.min(MAX_ROWS_PER_CALL, end - k + 1);
      const entries = await this.api.Rows(info.id, k, count);
      if (entries.length === 0) break;
      for (const e of entries) {
        out.push(e.name);
        if (this.snap.info?.id === info.id) this.byName.set(e.name, e);
      }
      k += entries.length;
    }
    return out;
  }

  /** Every name of the current view. */
  allNames(): Promise<string[]> {
    return this.names(0, this.snap.count - 1);
  }

  dispose(): void {
    this.disposed = true;
    this.opening?.abort();
    const info = this.snap.info;
    if (info) void this.api.Release(info.id).catch(() => undefined);
  }
}
