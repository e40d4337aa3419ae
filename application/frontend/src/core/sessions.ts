// How the page names session states and which failure it shows for a session.

import type { SessionInfo } from "../bridge/generated";
import { CANCELED } from "../bridge/client";
import { errorText } from "./errors";
import { texts } from "../texts";

/**
 * The state as the page shows it: the program's state, except that an attempt
 * the user cancelled (a failure whose record says so) reads "cancelled".
 */
export function shownState(info: Pick<SessionInfo, "state" | "error"> | undefined): string {
  const state = info?.state ?? "";
  return state === "failed" && info?.error?.code === CANCELED ? "cancelled" : state;
}

/** The label of a state in the session bar: every unknown state reads "Not connected". */
export function stateLabel(state: string): string {
  return Object.hasOwn(texts.stateLabels, state) ? texts.stateLabels[state]! : texts.notConnected;
}

/** The shorter label of a tab title; null for states that show none. */
export function tabStateLabel(state: string): string | null {
  return Object.hasOwn(texts.tabStateLabels, state) ? texts.tabStateLabels[state]! : null;
}

export type Badge = "good" | "busy" | "bad" | "off";

export function stateBadge(state: string): Badge {
  switch (state) {
    case "connected":
      return "good";
    case "connecting":
    case "authenticating":
    case "reconnecting":
      return "busy";
    case "lost":
    case "failed":
      return "bad";
    default:
      return "off";
  }
}

/**
 * The failure to show for a session: only for "failed" and "lost", by the
 * page's rule for error records (nothing for a cancelled attempt).
 */
export function sessionProblem(info: Pick<SessionInfo, "state" | "error"> | undefined): string | null {
  if (!info || (info.state !== "failed" && info.state !== "lost")) return null;
  if (info.error === undefined) return info.state === "failed" ? texts.connectFailed : null;
  return errorText(info.error);
}

/** Whether the session has ended for good: nothing more will happen on it. */
export function sessionEnded(state: string | undefined): boolean {
  return state === "failed" || state === "disconnected";
}
