import { describe, expect, it } from "vitest";
import type { TransferItem, TransferState } from "../bridge/generated";
import { stopTransfers } from "./stop";

const ZERO = "0001-01-01T00:00:00Z";
const item = (id: string, batchId: string, state: TransferState): TransferItem => ({
  id,
  batchId,
  sessionId: "s1",
  direction: "upload",
  name: id,
  src: `/l/${id}`,
  dst: `/r/${id}`,
  srcDir: "/l",
  dstDir: "/r",
  size: 1,
  bytes: 0,
  state,
  waiting: false,
  startedAt: ZERO,
  finishedAt: ZERO,
  elapsedMs: 0,
});

function recorder(failures: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const cancel = (id: string) => {
    calls.push(id);
    return id in failures ? Promise.reject(failures[id]) : Promise.resolve();
  };
  return { calls, cancel };
}

describe("stopping a session's transfers", () => {
  it("cancels each batch that still has queued, running or paused items, once", async () => {
    const { calls, cancel } = recorder();
    await stopTransfers(
      [
        item("a1", "A", "running"),
        item("a2", "A", "queued"),
        item("b1", "B", "done"),
        item("b2", "B", "failed"),
        item("c1", "C", "paused"),
        item("d1", "", "queued"), // no batch id: the item itself
      ],
      cancel,
    );
    expect(calls.sort()).toEqual(["A", "C", "d1"]);
  });

  it("makes no call when nothing is left to stop", async () => {
    const { calls, cancel } = recorder();
    await stopTransfers([item("a", "A", "done"), item("b", "B", "canceled")], cancel);
    expect(calls).toEqual([]);
  });

  it("tries every batch and then reports the first real failure", async () => {
    const broke = { code: "internal", message: "Broke.", retryable: false };
    const { calls, cancel } = recorder({ A: broke, B: { code: "internal", message: "Also broke.", retryable: false } });
    await expect(stopTransfers([item("a", "A", "queued"), item("b", "B", "queued"), item("c", "C", "queued")], cancel)).rejects.toBe(broke);
    expect(calls).toEqual(["A", "B", "C"]);
  });

  it("counts a batch the queue no longer knows as stopped", async () => {
    const { cancel } = recorder({ A: { code: "not_found", message: "This transfer is no longer available.", retryable: false } });
    await expect(stopTransfers([item("a", "A", "paused")], cancel)).resolves.toBeUndefined();
  });
});
