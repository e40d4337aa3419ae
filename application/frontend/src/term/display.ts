// Small rules of the terminal view that need no emulator: the header title,
// the exit line, and copying a selection once.

import type { ExitInfo } from "../bridge/generated";
import { texts } from "../texts";

/** The shell's title for the header: at most 48 characters shown, "shell" when there is none. */
export function shellTitle(title: string): string {
  const trimmed = title.trim();
  if (trimmed === "") return texts.shellTitleDefault;
  const chars = Array.from(trimmed);
  return chars.length > 48 ? `${chars.slice(0, 47).join("")}…` : trimmed;
}

/**
 * What the view says once its shell has ended. `sessionState` is the
 * session's state then: after a Disconnect the user chose, a terminal that
 * ended with the connection reads as closed, never as lost; once the session
 * bar says the connection was lost, the terminal does not say it again.
 */
export function exitText(exit: Pick<ExitInfo, "status" | "signal" | "reason">, sessionState = ""): string {
  if (exit.reason === "closed") return texts.exitClosed;
  if (exit.reason === "connection lost") {
    if (sessionState === "disconnected") return texts.exitClosed;
    if (sessionState === "lost") return texts.exitWithSession;
    return texts.exitConnectionLost;
  }
  if (exit.signal) return texts.exitSignal(exit.signal);
  return exit.status < 0 ? texts.exitNoStatus : texts.exitStatus(exit.status);
}

/** How long the same text is not copied again (mouse release and Ctrl+Shift+C both copy). */
export const COPY_REPEAT_MS = 400;

/**
 * A copy function that writes each selection once: the same text again
 * within 400 ms is skipped. Resolves true when it wrote to the clipboard.
 */
export function makeCopier(write: (text: string) => Promise<void>, now: () => number = () => Date.now()) {
  let lastText: string | null = null;
  let lastAt = -Infinity;
  return async (text: string): Promise<boolean> => {
    if (text === "") return false;
    const at = now();
    if (text === lastText && at - lastAt < COPY_REPEAT_MS) return false;
    lastText = text;
    lastAt = at;
    await write(text);
    return true;
  };
}
