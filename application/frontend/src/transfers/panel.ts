// What the transfer panel shows, as plain functions of the items: the
// heading's counts, the row order, each row's status, folders and actions,
// and the number formats (sizes, rates, durations).

import type { TransferState } from "../bridge/generated";
import type { LiveTransfer } from "./transferList";
import { transferTexts as t } from "./texts";

/** The most rows the panel lists; the rest are counted in one line. */
export const ROW_LIMIT = 300;

export type Side = "local" | "remote";
export type TransferAction = "pause" | "resume" | "cancel" | "retry" | "show";

// ---- Numbers ----

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;
const TOP_UNIT = UNITS.length - 1;

/** The power of 1024 a number is written in, moved up when one decimal would round it to 1024. */
function unitOf(bytes: number, rounded: (scaled: number, unit: number) => number): number {
  let unit = 0;
  let scaled = Math.max(0, bytes);
  while (unit < TOP_UNIT && scaled >= 1024) {
    scaled /= 1024;
    unit++;
  }
  if (unit < TOP_UNIT && rounded(scaled, unit) >= 1024) unit++;
  return unit;
}

const tenths = (n: number) => Math.round(n * 10) / 10;

function scaledText(bytes: number, unit: number): string {
  const value = Math.max(0, bytes);
  return unit === 0 ? String(Math.round(value)) : (value / 1024 ** unit).toFixed(1);
}

function sizeUnit(bytes: number): number {
  return unitOf(bytes, (scaled, unit) => (unit === 0 ? Math.round(scaled) : tenths(scaled)));
}

/** One size: "512 B", "1.5 KB", "3.0 MB". */
export function formatSize(bytes: number): string {
  const unit = sizeUnit(bytes);
  return `${scaledText(bytes, unit)} ${UNITS[unit]}`;
}

/** Transferred and total with one unit, the larger number's: "1.5 / 3.0 MB". Without a total, the transferred size alone. */
export function formatSizePair(bytes: number, total: number): string {
  if (!(total >= 0)) return formatSize(bytes);
  const unit = sizeUnit(Math.max(bytes, total));
  return `${scaledText(bytes, unit)} / ${scaledText(total, unit)} ${UNITS[unit]}`;
}

/** A speed: whole bytes below 1 KB/s, else one decimal below 100 in its unit: "512 B/s", "1.5 MB/s", "120 KB/s". */
export function formatRate(bytesPerSecond: number): string {
  const value = Math.max(0, bytesPerSecond);
  const wholeNumber = (scaled: number, unit: number) => unit === 0 || tenths(scaled) >= 100;
  const unit = unitOf(value, (scaled, u) => (wholeNumber(scaled, u) ? Math.round(scaled) : tenths(scaled)));
  const scaled = value / 1024 ** unit;
  const number = wholeNumber(scaled, unit) ? String(Math.round(scaled)) : scaled.toFixed(1);
  return `${number} ${UNITS[unit]}/s`;
}

/** A duration, compactly: "<1s", "45s", "3m 20s", "2h 5m", "3d 4h". */
export function formatDuration(ms: number): string {
  const seconds = Math.round(Math.max(0, ms) / 1000);
  if (seconds === 0) return "<1s";
  const pair = (big: number, bigUnit: string, small: number, smallUnit: string) =>
    small > 0 ? `${big}${bigUnit} ${small}${smallUnit}` : `${big}${bigUnit}`;
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return pair(Math.floor(seconds / 60), "m", seconds % 60, "s");
  const minutes = Math.floor(seconds / 60);
  if (minutes < 24 * 60) return pair(Math.floor(minutes / 60), "h", minutes % 60, "m");
  const hours = Math.floor(minutes / 60);
  return pair(Math.floor(hours / 24), "d", hours % 24, "h");
}

/** Estimates beyond this say nothing useful (the queue saturates an endless one at the largest integer). */
const LONGEST_ESTIMATE_MS = 100 * 24 * 3600 * 1000;

function timeLeftKnown(etaMs: number | undefined): etaMs is number {
  return etaMs !== undefined && Number.isFinite(etaMs) && etaMs >= 0 && etaMs <= LONGEST_ESTIMATE_MS;
}

// ---- Names and folders ----

/** Direction and invisible marks that could make a name read differently from what it is. */
const DIRECTION_MARKS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/** A file name or folder as shown: direction marks written as "[U+XXXX]". */
export function displayName(name: string): string {
  return name.replace(DIRECTION_MARKS, (mark) => `[U+${mark.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}]`);
}

const isSeparator = (c: string | undefined) => c === "/" || c === "\\";

/** "/", "C:" or "C:\": a home here would shorten every path, so it shortens none. */
function isRoot(path: string): boolean {
  return /^[\\/]*$/.test(path) || /^[A-Za-z]:[\\/]?$/.test(path);
}

function withoutTrailingSeparators(path: string): string {
  let end = path.length;
  while (end > 1 && isSeparator(path[end - 1])) end--;
  return path.slice(0, end);
}

/** The folder with its side's home written as "~"; only whole path elements match ("/home/al" is not in "/home/alice"). */
export function shortenFolder(folder: string, home: string): string {
  if (home === "" || isRoot(home)) return folder;
  const base = withoutTrailingSeparators(home);
  if (withoutTrailingSeparators(folder) === base) return "~";
  if (folder.startsWith(base) && isSeparator(folder[base.length])) return `~${folder.slice(base.length)}`;
  return folder;
}

/** The folder that holds a path: "/srv/a.txt" → "/srv", "/a.txt" → "/", "C:\a.txt" → "C:\". */
export function parentFolder(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut < 0) return "";
  const parent = path.slice(0, cut);
  if (parent === "" || /^[A-Za-z]:$/.test(parent)) return path.slice(0, cut + 1);
  return parent;
}

export function sourceSide(item: LiveTransfer): Side {
  return item.direction === "download" ? "remote" : "local";
}

export function destinationSide(item: LiveTransfer): Side {
  return item.direction === "download" ? "local" : "remote";
}

function sideFolder(side: Side, folder: string, homes: { local: string; remote: string }): string {
  const shown = displayName(shortenFolder(folder, homes[side]));
  return side === "local" ? t.localFolder(shown) : t.remoteFolder(shown);
}

/** The row's folders: "L(~/docs) → R(/srv/www)". */
export function folderLine(item: LiveTransfer, homes: { local: string; remote: string }): string {
  const from = item.srcDir || parentFolder(item.src);
  const to = item.dstDir || parentFolder(item.dst);
  return sideFolder(sourceSide(item), from, homes) + t.folderArrow + sideFolder(destinationSide(item), to, homes);
}

/** Where "Show in folder" goes: the folder that holds the destination file, on the destination's side. */
export function showInFolderTarget(item: LiveTransfer): { side: Side; folder: string } {
  return { side: destinationSide(item), folder: parentFolder(item.dst) || item.dstDir };
}

// ---- Rows ----

/** A row's status line, by its state. */
export function statusText(item: LiveTransfer): string {
  switch (item.state) {
    case "running": {
      if (item.waiting) return t.waiting;
      const parts = [formatSizePair(item.bytes, item.size), item.rate && item.rate > 0 ? formatRate(item.rate) : t.starting];
      if (timeLeftKnown(item.etaMs)) parts.push(t.left(formatDuration(item.etaMs)));
      return parts.join(t.separator);
    }
    case "queued":
      return t.queuedStatus(formatSize(item.size));
    case "paused":
      return t.pausedStatus(formatSizePair(item.bytes, item.size));
    case "done":
      return t.doneStatus(formatSize(item.size), formatDuration(item.elapsedMs));
    case "failed":
      return t.failedStatus(item.error?.message.trim() || t.failedFallback);
    case "canceled":
      return t.canceledStatus;
    case "skipped":
      return t.skippedStatus;
  }
}

/** The buttons of a row; cancelling a failed item removes its partial file. */
export function rowActions(item: LiveTransfer): TransferAction[] {
  switch (item.state) {
    case "running":
      return ["pause", "cancel"];
    case "queued":
      return ["cancel"];
    case "paused":
      return ["resume", "cancel"];
    case "done":
      return ["show"];
    case "failed":
      return ["retry", "cancel"];
    case "canceled":
      return ["retry"];
    case "skipped":
      return [];
  }
}

/** Fraction done for the progress bar of a running item; null when the size is not known. */
export function progressFraction(item: LiveTransfer): number | null {
  if (!(item.size > 0)) return null;
  return Math.min(1, Math.max(0, item.bytes / item.size));
}

const STATE_ORDER: Readonly<Record<TransferState, number>> = {
  running: 0,
  queued: 1,
  paused: 2,
  failed: 3,
  canceled: 4,
  skipped: 5,
  done: 6,
};

function finishedTime(item: LiveTransfer): number {
  const time = Date.parse(item.finishedAt);
  return Number.isNaN(time) ? Number.NEGATIVE_INFINITY : time;
}

/** Rows by state (running first, done last); done items newest first, the others in queue order. */
export function orderRows(items: readonly LiveTransfer[]): LiveTransfer[] {
  const rank = (item: LiveTransfer) => STATE_ORDER[item.state];
  // The sort is stable, so equal ranks keep the queue order they came in.
  return [...items].sort((a, b) => {
    const byState = rank(a) - rank(b);
    if (byState !== 0 || a.state !== "done") return byState;
    return finishedTime(b) - finishedTime(a) || 0;
  });
}

/** The rows to list and the line that counts the rest (null when all fit). */
export function visibleRows(items: readonly LiveTransfer[], limit = ROW_LIMIT): { rows: LiveTransfer[]; more: string | null } {
  const ordered = orderRows(items);
  if (ordered.length <= limit) return { rows: ordered, more: null };
  return { rows: ordered.slice(0, limit), more: t.more(ordered.length - limit) };
}

// ---- Heading and bulk buttons ----

function countStates(items: readonly LiveTransfer[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const item of items) counts[item.state] = (counts[item.state] ?? 0) + 1;
  return counts;
}

/** The heading's counts: active, queued and done always; paused, failed and skipped when any. */
export function summaryParts(items: readonly LiveTransfer[]): string[] {
  const n = countStates(items);
  const parts = [t.active(n.running ?? 0), t.queued(n.queued ?? 0)];
  if (n.paused) parts.push(t.paused(n.paused));
  if (n.failed) parts.push(t.failed(n.failed));
  parts.push(t.done(n.done ?? 0));
  if (n.skipped) parts.push(t.skipped(n.skipped));
  return parts;
}

/** "Transfers · 1 active · 2 queued · 0 done". */
export function panelHeading(items: readonly LiveTransfer[]): string {
  return [t.heading, ...summaryParts(items)].join(t.separator);
}

/**
 * Which bulk buttons the heading offers: "Pause all" while anything runs or
 * waits its turn, else "Resume all" while anything is paused; "Clear finished"
 * is enabled once something is done.
 */
export function bulkActions(items: readonly LiveTransfer[]): { pauseOrResume: "pause" | "resume" | null; canClear: boolean } {
  const has = (state: string) => items.some((item) => item.state === state);
  const pauseOrResume = has("running") || has("queued") ? "pause" : has("paused") ? "resume" : null;
  return { pauseOrResume, canClear: has("done") };
}

/** The items the stop button cancels: everything queued, running or paused. */
export function stoppableTransfers(items: readonly LiveTransfer[]): LiveTransfer[] {
  return items.filter((item) => item.state === "queued" || item.state === "running" || item.state === "paused");
}
