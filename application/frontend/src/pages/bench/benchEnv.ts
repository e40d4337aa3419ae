// The bench run's connection to the program and the page: the real services,
// the page's terminals and its animation frames.

import { DiagService, SessionService, on, type SessionInfo } from "../../bridge/generated";
import { errorText } from "../../core/errors";
import { sessionProblem, stateLabel } from "../../core/sessions";
import { texts } from "../../texts";
import { BenchTerminal } from "./benchTerminal";
import { watchFrames } from "./frameGaps";
import type { BenchEnv } from "./run";

/** Quick-connects `target` and resolves with the session id once it is "connected". */
export function connectTarget(target: string): Promise<string> {
  return new Promise((resolve, reject) => {
    // States seen before QuickConnect answered, by session id: the event can come first.
    const seen = new Map<string, SessionInfo>();
    let sessionId: string | null = null;
    const check = (info: SessionInfo | undefined) => {
      if (!info) return;
      if (info.state === "connected") {
        off();
        resolve(info.id);
      } else if (info.state === "failed" || info.state === "lost" || info.state === "disconnected") {
        off();
        reject(new Error(sessionProblem(info) ?? texts.benchSessionEnded(stateLabel(info.state))));
      }
    };
    const off = on("session:state", (info) => {
      if (typeof info?.id !== "string") return;
      if (info.id === sessionId) check(info);
      else seen.set(info.id, info);
    });
    SessionService.QuickConnect(target).then(
      (id) => {
        sessionId = id;
        check(seen.get(id));
      },
      (err: unknown) => {
        off();
        reject(new Error(errorText(err) ?? texts.benchCanceled));
      },
    );
  });
}

/**
 * The real environment. `hosts` are the two elements the terminals are drawn
 * in; `opened` is told of each terminal so the page can drop it later.
 */
export function pageEnv(hosts: () => [HTMLElement, HTMLElement] | null, dark: boolean, opened: (terminal: BenchTerminal) => void): BenchEnv {
  // Marks are sent one after the other: the program answers calls on several
  // workers, so marks sent together could be logged out of order.
  let marks: Promise<void> = Promise.resolve();
  return {
    connect: connectTarget,
    disconnect: (sessionId) => SessionService.Disconnect(sessionId),
    async openShell(sessionId, index) {
      const elements = hosts();
      if (!elements) throw new Error(texts.benchPageClosed);
      const terminal = await BenchTerminal.open(elements[index], sessionId, dark);
      opened(terminal);
      return terminal;
    },
    stats: () => DiagService.Stats(),
    mark(name) {
      const pageMs = performance.now();
      const sent = marks.then(() => DiagService.Mark(name, pageMs)).catch(() => undefined);
      marks = sent;
      return sent;
    },
    now: () => performance.now(),
    watchFrames: () => watchFrames(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  };
}
