// Asks the terminal of one tab to run a snippet: the snippets page picks the
// tab, the tab's terminal view shows its run dialog.

import type { Snippet } from "../bridge/generated";

type Listener = (snippet: Snippet) => void;

const listeners = new Map<string, Listener>();

/** The terminal view of tab `tabKey` listens; returns the function that stops it. */
export function onRunRequest(tabKey: string, listener: Listener): () => void {
  listeners.set(tabKey, listener);
  return () => {
    if (listeners.get(tabKey) === listener) listeners.delete(tabKey);
  };
}

/** Whether a terminal view took the request (the tab may have no terminal yet). */
export function requestRun(tabKey: string, snippet: Snippet): boolean {
  const listener = listeners.get(tabKey);
  if (!listener) return false;
  listener(snippet);
  return true;
}
