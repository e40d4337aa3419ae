// A session's connection log as the page keeps it: the program's ring log,
// fetched once, followed by the lines that arrive as events. Events can arrive
// before the fetched list does, or carry a line the list already holds, so
// the two are merged without showing a line twice.

import { LogLevelValues, type LogEntry, type LogLevel } from "../bridge/generated";
import { texts } from "../texts";

/** The most lines kept, as many as the program's own ring. */
export const LOG_LIMIT = 500;

export interface SessionLogState {
  entries: readonly LogEntry[];
  /** Lines that arrived while the log was being fetched; null once it is in. */
  pending: readonly LogEntry[] | null;
  /** Fetched lines not yet seen as events, by key, with their count. */
  unseen: ReadonlyMap<string, number>;
  /** Why the log could not be fetched. */
  problem: string | null;
}

export const loadingLog: SessionLogState = { entries: [], pending: [], unseen: new Map(), problem: null };

function entryKey(e: LogEntry): string {
  return JSON.stringify([e.time, e.level, e.message]);
}

function bounded(entries: readonly LogEntry[]): readonly LogEntry[] {
  return entries.length > LOG_LIMIT ? entries.slice(-LOG_LIMIT) : entries;
}

/**
 * Takes one line out of `unseen` when it is there (the line was fetched
 * already); true when it was.
 */
function consume(unseen: Map<string, number>, entry: LogEntry): boolean {
  const key = entryKey(entry);
  const count = unseen.get(key) ?? 0;
  if (count === 0) return false;
  if (count === 1) unseen.delete(key);
  else unseen.set(key, count - 1);
  return true;
}

/** A line from a "session:log" event. */
export function addLogEvent(state: SessionLogState, entry: LogEntry): SessionLogState {
  if (state.pending) return { ...state, pending: [...state.pending, entry].slice(-LOG_LIMIT) };
  const unseen = new Map(state.unseen);
  if (consume(unseen, entry)) return { ...state, unseen };
  return { ...state, entries: bounded([...state.entries, entry]) };
}

/** The fetched ring log, oldest first, merged with the lines that came meanwhile. */
export function applyFetchedLog(state: SessionLogState, fetched: readonly LogEntry[]): SessionLogState {
  const unseen = new Map<string, number>();
  for (const e of fetched) unseen.set(entryKey(e), (unseen.get(entryKey(e)) ?? 0) + 1);
  const newer = (state.pending ?? []).filter((e) => !consume(unseen, e));
  return { entries: bounded([...fetched, ...newer]), pending: null, unseen, problem: null };
}

/** The fetch failed: keep the lines that arrived as events, and say why (null: a cancelled call, said nowhere). */
export function failFetchedLog(state: SessionLogState, problem: string | null): SessionLogState {
  return { entries: bounded(state.pending ?? state.entries), pending: null, unseen: new Map(), problem };
}

/**
 * A log line read from the program, or null when it has no message. A missing
 * time reads as empty and a missing or unknown level as "info", rather than
 * losing the line.
 */
export function asLogEntry(value: unknown): LogEntry | null {
  if (typeof value !== "object" || value === null) return null;
  const { time, level, message } = value as Partial<Record<keyof LogEntry, unknown>>;
  if (typeof message !== "string") return null;
  return { time: typeof time === "string" ? time : "", level: LogLevelValues.find((l) => l === level) ?? "info", message };
}

/** The list from `SessionService.Log`; null when it is not a list. */
export function asLogList(value: unknown): LogEntry[] | null {
  if (!Array.isArray(value)) return null;
  return value.map(asLogEntry).filter((e): e is LogEntry => e !== null);
}

const two = (n: number) => String(n).padStart(2, "0");

/** A line's time as the local wall clock with milliseconds; text that is no time shows as it is. */
export function formatLogTime(time: string): string {
  const date = new Date(time);
  if (time === "" || Number.isNaN(date.getTime())) return time;
  const ms = String(date.getMilliseconds()).padStart(3, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.${ms}`;
}

/** A level's label. */
export function logLevelLabel(level: LogLevel): string {
  return texts.logLevels[level];
}
