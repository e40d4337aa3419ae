import { describe, expect, it } from "vitest";
import type { SessionInfo } from "../bridge/generated";
import { sessionProblem, shownState, stateBadge, stateLabel, tabStateLabel } from "./sessions";

const generic = "Something went wrong. Try again, and restart Shellwick if it keeps happening.";

describe("session states", () => {
  it.each([
    ["connecting", "Connecting", "Connecting", "busy"],
    ["authenticating", "Authenticating", "Connecting", "busy"],
    ["connected", "Connected", "Connected", "good"],
    ["lost", "Connection lost", "Connection lost", "bad"],
    ["failed", "Failed", "Failed", "bad"],
    ["disconnected", "Disconnected", "Disconnected", "off"],
    ["cancelled", "Cancelled", "Cancelled", "off"],
    ["reconnecting", "Not connected", null, "busy"],
    ["", "Not connected", null, "off"],
    ["toString", "Not connected", null, "off"],
  ])("%s reads %s, in a tab %s, with a %s badge", (state, label, tabLabel, badge) => {
    expect(stateLabel(state)).toBe(label);
    expect(tabStateLabel(state)).toBe(tabLabel);
    expect(stateBadge(state)).toBe(badge);
  });
});

describe("the state shown for a session", () => {
  const record = (code: string) => ({ code, message: "m", retryable: false });
  it.each<[Pick<SessionInfo, "state" | "error"> | undefined, string]>([
    [{ state: "failed", error: record("canceled") }, "cancelled"],
    [{ state: "failed", error: record("auth_failed") }, "failed"],
    [{ state: "failed" }, "failed"],
    [{ state: "lost", error: record("canceled") }, "lost"],
    [{ state: "disconnected" }, "disconnected"],
    [undefined, ""],
  ])("%j shows as %s", (info, shown) => {
    expect(shownState(info)).toBe(shown);
  });
});

describe("the failure shown for a session", () => {
  const record = (code: string, message: string) => ({ code, message, retryable: false });
  it.each<[string, Pick<SessionInfo, "state" | "error">, string | null]>([
    ["a failed session's message", { state: "failed", error: record("auth_failed", "The server refused the sign-in.") }, "The server refused the sign-in."],
    ["a lost session's message", { state: "lost", error: record("session_lost", "The connection dropped.") }, "The connection dropped."],
    ["nothing for a cancelled attempt", { state: "failed", error: record("canceled", "The operation has been cancelled.") }, null],
    ["the generic text for a blank message", { state: "failed", error: record("internal", "  ") }, generic],
    ["the connect text for a failure without a record", { state: "failed" }, "The connection could not be established. Check the host details and try again."],
    ["nothing while connected, even with an old error", { state: "connected", error: record("timeout", "Too slow.") }, null],
    ["nothing after a disconnect", { state: "disconnected", error: record("session_lost", "Dropped.") }, null],
  ])("%s", (_name, info, shown) => {
    expect(sessionProblem(info)).toBe(shown);
  });
});
