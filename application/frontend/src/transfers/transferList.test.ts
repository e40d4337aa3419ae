import { describe, expect, it } from "vitest";
import type { TransferItem, TransferProgress } from "../bridge/generated";
import {
  applySnapshot,
  applyTransferEvent,
  asProgressReports,
  asRemovedIds,
  asTransferItems,
  failSnapshot,
  startTransferList,
  type TransferEvent,
  type TransferListState,
} from "./transferList";

const ZERO = "0001-01-01T00:00:00Z";

function item(id: string, patch: Partial<TransferItem> = {}): TransferItem {
  return {
    id,
    batchId: "b1",
    sessionId: "s1",
    direction: "upload",
    name: `${id}.txt`,
    src: `/home/al/${id}.txt`,
    dst: `/srv/${id}.txt`,
    srcDir: "/home/al",
    dstDir: "/srv",
    size: 1000,
    bytes: 0,
    state: "queued",
    waiting: false,
    startedAt: ZERO,
    finishedAt: ZERO,
    elapsedMs: 0,
    ...patch,
  };
}

const state = (...items: TransferItem[]): TransferEvent => ({ kind: "state", items });
const progress = (id: string, bytes: number, rate = 100, etaMs = 5000, total = 1000): TransferEvent => ({
  kind: "progress",
  reports: [{ id, bytes, total, rate, etaMs }],
});
const removed = (...ids: string[]): TransferEvent => ({ kind: "removed", ids });

const run = (s: TransferListState, events: TransferEvent[]) => events.reduce(applyTransferEvent, s);
const ids = (s: TransferListState) => [...s.items.keys()];
const loaded = (snapshot: TransferItem[] = []) => applySnapshot(startTransferList("s1"), snapshot);

describe("merging the snapshot with events that came first", () => {
  const running = (id: string, bytes: number) => item(id, { state: "running", bytes });
  it.each<[string, TransferEvent[], TransferItem[], Record<string, { state: string; bytes: number }>, string[]]>([
    ["no events", [], [item("a"), item("b")], { a: { state: "queued", bytes: 0 }, b: { state: "queued", bytes: 0 } }, ["a", "b"]],
    [
      "an item queued after the snapshot was taken goes after the snapshot's items",
      [state(item("c"))],
      [item("a"), item("b")],
      { a: { state: "queued", bytes: 0 }, b: { state: "queued", bytes: 0 }, c: { state: "queued", bytes: 0 } },
      ["a", "b", "c"],
    ],
    [
      "an item seen in an event first keeps its queue place from the snapshot",
      [state(item("b", { state: "running" }))],
      [item("a"), item("b")],
      { a: { state: "queued", bytes: 0 }, b: { state: "running", bytes: 0 } },
      ["a", "b"],
    ],
    [
      "a newer state from an event wins over the snapshot",
      [state(item("a", { state: "done", bytes: 1000 }))],
      [running("a", 400)],
      { a: { state: "done", bytes: 1000 } },
      ["a"],
    ],
    [
      "a stale running update does not take bytes back",
      [state(running("a", 100))],
      [running("a", 400)],
      { a: { state: "running", bytes: 400 } },
      ["a"],
    ],
    [
      "progress that came first applies to a running item",
      [progress("a", 700)],
      [running("a", 400)],
      { a: { state: "running", bytes: 700 } },
      ["a"],
    ],
    ["an item removed before the snapshot answered stays removed", [removed("a")], [item("a"), item("b")], { b: { state: "queued", bytes: 0 } }, ["b"]],
    [
      "an item added and removed while the snapshot was on its way never shows",
      [state(item("c")), removed("c")],
      [item("a")],
      { a: { state: "queued", bytes: 0 } },
      ["a"],
    ],
    [
      "other sessions are left out, from the snapshot and from events",
      [state(item("x", { sessionId: "s2" }))],
      [item("a"), item("y", { sessionId: "s2" })],
      { a: { state: "queued", bytes: 0 } },
      ["a"],
    ],
  ])("%s", (_name, before, snapshot, expected, order) => {
    const s = applySnapshot(run(startTransferList("s1"), before), snapshot);
    expect(s.pending).toBeNull();
    expect(ids(s)).toEqual(order);
    for (const [id, want] of Object.entries(expected)) {
      expect(s.items.get(id)).toMatchObject(want);
    }
  });

  it("shows events at once, before the snapshot arrives", () => {
    const s = run(startTransferList("s1"), [state(item("a"), item("b", { sessionId: "s2" }))]);
    expect(ids(s)).toEqual(["a"]);
    expect(s.pending).toHaveLength(1);
  });

  it("keeps what the events said when the snapshot fails, and follows events afterwards", () => {
    let s = failSnapshot(run(startTransferList("s1"), [state(item("a"))]));
    s = run(s, [state(item("b"))]);
    expect(ids(s)).toEqual(["a", "b"]);
    expect(s.pending).toBeNull();
  });
});

describe("following events", () => {
  it("keeps queue order: a changed item stays where it first appeared", () => {
    const s = run(loaded([item("a"), item("b")]), [state(item("c")), state(item("a", { state: "running" })), state(item("b", { state: "done" }))]);
    expect(ids(s)).toEqual(["a", "b", "c"]);
  });

  it("ignores progress for unknown ids and for items that are not running", () => {
    const before = loaded([item("a", { state: "done", bytes: 1000 }), item("q")]);
    const after = run(before, [progress("nobody", 10), progress("a", 900), progress("q", 10)]);
    expect(after).toBe(before);
  });

  it("takes bytes, total, rate and time left from progress of a running item", () => {
    const s = run(loaded([item("a", { state: "running", size: 0 })]), [progress("a", 250, 2048, 3000, 4096)]);
    expect(s.items.get("a")).toMatchObject({ bytes: 250, size: 4096, rate: 2048, etaMs: 3000 });
  });

  it("drops an unknown time left and a zero rate", () => {
    const s = run(loaded([item("a", { state: "running" })]), [progress("a", 250, 2048, 3000), progress("a", 300, 0, -1)]);
    const a = s.items.get("a")!;
    expect(a.bytes).toBe(300);
    expect(a.rate).toBeUndefined();
    expect(a.etaMs).toBeUndefined();
  });

  it("lets progress take bytes back when a run starts over", () => {
    const s = run(loaded([item("a", { state: "running", bytes: 600 })]), [progress("a", 0)]);
    expect(s.items.get("a")!.bytes).toBe(0);
  });

  it.each<[string, Partial<TransferItem>, { bytes: number; rate?: number; etaMs?: number }]>([
    // A state update after progress: the newest bytes stay while the item runs.
    ["a running update with older bytes keeps the newer bytes, rate and time", { state: "running", waiting: true, bytes: 100 }, { bytes: 500, rate: 100, etaMs: 5000 }],
    ["a running update with newer bytes takes them", { state: "running", bytes: 800 }, { bytes: 800, rate: 100, etaMs: 5000 }],
    ["an item that ends takes its final bytes and loses its rate", { state: "done", bytes: 1000 }, { bytes: 1000, rate: undefined, etaMs: undefined }],
    ["a paused item takes the bytes of its stop", { state: "paused", bytes: 520 }, { bytes: 520, rate: undefined, etaMs: undefined }],
  ])("%s", (_name, update, want) => {
    const s = run(loaded([item("a", { state: "running", bytes: 50 })]), [progress("a", 500), state(item("a", update))]);
    const a = s.items.get("a")!;
    expect(a.bytes).toBe(want.bytes);
    expect(a.rate).toBe(want.rate);
    expect(a.etaMs).toBe(want.etaMs);
  });

  it("starts a new run without the old run's rate", () => {
    const s = run(loaded([item("a", { state: "running" })]), [
      progress("a", 500),
      state(item("a", { state: "paused", bytes: 500 })),
      state(item("a", { state: "running", bytes: 500 })),
    ]);
    expect(s.items.get("a")!.rate).toBeUndefined();
  });

  it("removes exactly the listed ids, and does nothing for unknown ones", () => {
    const before = loaded([item("a"), item("b"), item("c")]);
    expect(ids(run(before, [removed("a", "c")]))).toEqual(["b"]);
    expect(run(before, [removed("zzz")])).toBe(before);
  });
});

describe("reading the program's payloads", () => {
  it("keeps well-formed items and leaves out the rest", () => {
    const good = item("a", { error: { code: "internal", message: "Broke.", retryable: true } });
    const list = asTransferItems([
      good,
      null,
      "x",
      { id: "b" },
      { id: "", sessionId: "s1", state: "queued", direction: "upload" },
      { id: "c", sessionId: "s1", state: "queued", direction: "download", size: "big" },
      { id: "d", sessionId: "s1", state: "sideways", direction: "upload" },
      { id: "e", sessionId: "s1", state: "queued" },
      { id: "f", sessionId: "s1", state: "queued", direction: "sideways" },
    ]);
    expect(list).toEqual([good, expect.objectContaining({ id: "c", direction: "download", size: 0, bytes: 0, name: "" })]);
    expect(asTransferItems({ items: [] })).toBeNull();
  });

  it("reads progress with missing totals as unknown, and drops entries without bytes", () => {
    const reports: TransferProgress[] = asProgressReports([{ id: "a", bytes: 5 }, { id: "b" }, 7, { id: "c", bytes: 1, total: 9, rate: 3, etaMs: 2 }]);
    expect(reports).toEqual([
      { id: "a", bytes: 5, total: -1, rate: 0, etaMs: -1 },
      { id: "c", bytes: 1, total: 9, rate: 3, etaMs: 2 },
    ]);
    expect(asProgressReports(null)).toEqual([]);
  });

  it("reads removed ids", () => {
    expect(asRemovedIds(["a", 3, "b"])).toEqual(["a", "b"]);
    expect(asRemovedIds("a")).toEqual([]);
  });

  it("a progress report without a total keeps the item's size", () => {
    const s = applyTransferEvent(loaded([item("a", { state: "running", size: 777 })]), { kind: "progress", reports: asProgressReports([{ id: "a", bytes: 5 }]) });
    expect(s.items.get("a")!.size).toBe(777);
  });
});
