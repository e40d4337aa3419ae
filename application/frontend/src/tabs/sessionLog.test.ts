import { describe, expect, it } from "vitest";
import type { LogEntry } from "../bridge/generated";
import {
  LOG_LIMIT,
  addLogEvent,
  applyFetchedLog,
  asLogList,
  failFetchedLog,
  formatLogTime,
  loadingLog,
  logLevelLabel,
  type SessionLogState,
} from "./sessionLog";

/** Line n, one millisecond after line n-1. */
const line = (n: number, message = `line ${n}`): LogEntry => ({
  time: new Date(Date.UTC(2025, 0, 2, 3, 4, 5, n)).toISOString(),
  level: "info",
  message,
});
const lines = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => line(from + i));
const messages = (state: SessionLogState) => state.entries.map((e) => e.message);

function withEvents(state: SessionLogState, events: LogEntry[]): SessionLogState {
  return events.reduce(addLogEvent, state);
}

describe("merging the fetched log with live lines", () => {
  it.each([
    // [case, events before the fetch answers, fetched list, events after, shown]
    ["events already in the list", [3, 4], [1, 2, 3, 4], [5], [1, 2, 3, 4, 5]],
    ["events newer than the list", [5, 6], [1, 2, 3, 4], [], [1, 2, 3, 4, 5, 6]],
    ["one event in the list and one newer", [4, 5], [1, 2, 3, 4], [6], [1, 2, 3, 4, 5, 6]],
    ["an event for a line fetched, delivered after the list", [], [1, 2, 3], [3, 4], [1, 2, 3, 4]],
    ["no events at all", [], [1, 2], [], [1, 2]],
    ["an empty ring, then lines", [1], [], [2], [1, 2]],
  ])("%s", (_name, before, fetched, after, shown) => {
    let state = withEvents(loadingLog, before.map((n) => line(n)));
    expect(state.entries).toEqual([]);
    state = applyFetchedLog(state, fetched.map((n) => line(n)));
    state = withEvents(state, after.map((n) => line(n)));
    expect(state.entries).toEqual(shown.map((n) => line(n)));
    expect(state.pending).toBeNull();
  });

  it("keeps a line repeated later, and drops only as many copies as were fetched", () => {
    const repeated = { ...line(1), message: "same" };
    let state = applyFetchedLog(withEvents(loadingLog, [repeated]), [repeated]);
    state = withEvents(state, [repeated, repeated]);
    // One copy was fetched and also came as an event; the next ones are new lines.
    expect(state.entries).toEqual([repeated, repeated, repeated]);
  });

  it("tells lines apart by level and time, not by message alone", () => {
    const warn: LogEntry = { ...line(2, "line 1"), level: "warn" };
    const later = line(3, "line 1");
    const state = withEvents(applyFetchedLog(loadingLog, [line(1)]), [warn, later]);
    expect(state.entries).toEqual([line(1), warn, later]);
  });

  it(`keeps the last ${LOG_LIMIT} lines`, () => {
    let state = applyFetchedLog(withEvents(loadingLog, lines(LOG_LIMIT - 5, LOG_LIMIT + 20)), lines(1, LOG_LIMIT));
    expect(state.entries).toHaveLength(LOG_LIMIT);
    expect(state.entries[0]).toEqual(line(21));
    expect(state.entries.at(-1)).toEqual(line(LOG_LIMIT + 20));
    state = withEvents(state, [line(LOG_LIMIT + 21)]);
    expect(state.entries).toHaveLength(LOG_LIMIT);
    expect(messages(state).at(-1)).toBe(`line ${LOG_LIMIT + 21}`);
    expect(messages(state)[0]).toBe("line 22");
  });

  it("keeps the lines that arrived when the fetch fails, and goes on adding", () => {
    let state = failFetchedLog(withEvents(loadingLog, [line(7)]), "The session is gone.");
    state = withEvents(state, [line(8)]);
    expect(state.problem).toBe("The session is gone.");
    expect(state.entries).toEqual([line(7), line(8)]);
  });
});

describe("reading log lines from the program", () => {
  it("keeps what has a message, filling missing fields, and refuses what is no list", () => {
    expect(
      asLogList([
        { time: "t", level: "warn", message: "ok" },
        { message: "no time or level" },
        { time: 5, level: null, message: "odd fields" },
        { time: "t", level: "debug", message: "unknown level" },
        { time: "t", level: "info" },
        null,
        "text",
      ]),
    ).toEqual([
      { time: "t", level: "warn", message: "ok" },
      { time: "", level: "info", message: "no time or level" },
      { time: "", level: "info", message: "odd fields" },
      { time: "t", level: "info", message: "unknown level" },
    ]);
    expect(asLogList({ length: 1 })).toBeNull();
    expect(asLogList(null)).toBeNull();
  });

  it("shows the time as the local clock with milliseconds, and text that is no time as it is", () => {
    const local = new Date(2025, 4, 6, 7, 8, 9, 45);
    expect(formatLogTime(local.toISOString())).toBe("07:08:09.045");
    expect(formatLogTime("yesterday")).toBe("yesterday");
    expect(formatLogTime("")).toBe("");
  });

  it.each([
    ["info", "Info"],
    ["warn", "Warning"],
    ["error", "Error"],
  ] as const)("labels level %s as %s", (level, label) => {
    expect(logLevelLabel(level)).toBe(label);
  });
});
