// The decisions of a terminal tab's lifecycle, kept free of the DOM and the
// emulator: when to open a terminal, which shell exit belongs to the tab, and
// what the tab says while no shell is running.

import type { ExitInfo, SessionInfo } from "../bridge/generated";
import { sessionProblem, shownState, stateLabel } from "../core/sessions";
import { texts } from "../texts";
import type { TermSocketStatus } from "./socket";

/**
 * waiting: no terminal yet (for a connected session and a usable size);
 * opening: `Open` was asked; open: attached and running; failed: `Open`
 * refused; exited: the shell ended.
 */
export type Phase = "waiting" | "opening" | "open" | "failed" | "exited";

export interface OpenConditions {
  phase: Phase;
  /** The session is connected. */
  connected: boolean;
  /** The view is large enough to fit the emulator to. */
  fits: boolean;
  /** The emulator exists. */
  ready: boolean;
}

/**
 * Whether to ask the program for a terminal now: only from "waiting", so a
 * tab opens one terminal per shell, and only with a size the shell can use.
 */
export function shouldOpen({ phase, connected, fits, ready }: OpenConditions): boolean {
  return phase === "waiting" && connected && fits && ready;
}

/** Whether "New shell" is offered (after an exit or a refused open) and usable (the session is connected). */
export function newShellOffer(phase: Phase, connected: boolean): { shown: boolean; enabled: boolean } {
  return { shown: phase === "exited" || phase === "failed", enabled: connected };
}

/** Whether the placeholder stands in for the emulator. */
export function showsPlaceholder(phase: Phase): boolean {
  return phase === "waiting" || phase === "opening";
}

/**
 * The shell exits the program reports, sorted by terminal. An exit can come
 * before `Open` has answered with the terminal's id (a shell that ends at
 * once); it is held until then, so the tab still shows how the shell ended.
 */
export class ExitBook {
  private readonly early = new Map<string, ExitInfo>();

  /**
   * Takes one "term:exit" payload. "ours": the tab's open terminal ended;
   * "held": kept for a terminal whose `Open` has not answered; "ignored": no
   * terminal id.
   */
  report(info: ExitInfo | null | undefined, openTermId: string | null): "ours" | "held" | "ignored" {
    if (typeof info?.termId !== "string") return "ignored";
    if (info.termId === openTermId) return "ours";
    this.early.set(info.termId, info);
    return "held";
  }

  /**
   * `Open` answered with `termId`: its exit when that came first, else null.
   * Exits held for other terminals are dropped; they belong to no open terminal of this tab.
   */
  opened(termId: string): ExitInfo | null {
    const exit = this.early.get(termId) ?? null;
    this.early.clear();
    return exit;
  }
}

/** What stands in for the emulator until the terminal is open. */
export function placeholderText(session: SessionInfo | undefined): string {
  const state = shownState(session);
  if (state === "cancelled") return texts.connectCancelled;
  if (state === "failed") return sessionProblem(session) ?? texts.connectFailed;
  return `${stateLabel(state)}…`;
}

/** The socket's trouble while a shell runs, or null (no shell open, or the socket is fine). */
export function socketProblem(phase: Phase, status: TermSocketStatus): string | null {
  if (phase !== "open" || status.state === "ready") return null;
  return status.problem ?? texts.termReconnecting;
}

/**
 * A failure as terminal output: red, with line ends the emulator needs, and
 * as plain text (control characters dropped, so a message cannot drive the
 * emulator). Null when there is nothing to say.
 */
export function errorOutput(text: string | null): string | null {
  if (!text) return null;
  const plain = text.replace(/\r?\n/g, "\n").replace(/[\x00-\x09\x0b-\x1f\x7f-\x9f]/g, "");
  return `\x1b[31m${plain.replace(/\n/g, "\r\n")}\x1b[0m\r\n`;
}
