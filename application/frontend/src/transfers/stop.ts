// Stopping a session's transfers: every queued, running and paused item.

import { stoppableTransfers } from "./panel";
import type { LiveTransfer } from "./transferList";

function isNotFound(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { code?: unknown }).code === "not_found";
}

/**
 * Cancels every queued, running and paused item among `items`. The queue
 * cancels by batch id exactly the queued, running and paused items of that
 * batch, so one call per batch does the work of one call per item (a folder
 * can hold thousands). Every call is made; the first failure is thrown after
 * they have all answered. A batch the queue no longer knows ("not_found") has
 * nothing left to stop and counts as stopped.
 */
export async function stopTransfers(items: readonly LiveTransfer[], cancel: (id: string) => Promise<void>): Promise<void> {
  const ids = new Set(stoppableTransfers(items).map((item) => item.batchId || item.id));
  const results = await Promise.allSettled([...ids].map((id) => cancel(id)));
  for (const result of results) {
    if (result.status === "rejected" && !isNotFound(result.reason)) throw result.reason;
  }
}
