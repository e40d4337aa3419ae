// What a file row shows: the column sets and their widths, the cells of an
// entry, and the rows of files that are still being transferred.

import type { Entry, TransferDirection, TransferState } from "../bridge/generated";
import { displayName } from "../transfers/panel";
import { fileTexts } from "./texts";

// One rule for names and sizes across the panes and the transfer panel.
export { displayName, formatSize } from "../transfers/panel";

export type ColumnKey = "name" | "size" | "type" | "modified" | "attrs" | "perms" | "owner" | "group";
export type ColumnSetName = "windows" | "unix";

export const columnSets: Readonly<Record<ColumnSetName, readonly ColumnKey[]>> = {
  windows: ["name", "size", "type", "modified", "attrs"],
  unix: ["name", "size", "type", "modified", "perms", "owner", "group"],
};

export const defaultWidths: Readonly<Record<ColumnKey, number>> = {
  name: 260,
  size: 84,
  type: 120,
  modified: 130,
  attrs: 80,
  perms: 100,
  owner: 90,
  group: 90,
};

export const COLUMNS_PREF = "shellwick.fileColumns";
/** The window event that tells other panes of this window about new widths. */
export const COLUMNS_EVENT = "shellwick:fileColumns";

export type ColumnWidths = Readonly<Record<ColumnSetName, Readonly<Partial<Record<ColumnKey, number>>>>>;

export function columnSetFor(sep: string): ColumnSetName {
  return sep === "\\" ? "windows" : "unix";
}

/** The narrowest a column may be dragged: the name keeps room for its text. */
export function minWidth(column: ColumnKey): number {
  return column === "name" ? 120 : 48;
}

export function clampWidth(column: ColumnKey, width: number): number {
  if (!Number.isFinite(width)) return defaultWidths[column];
  return Math.max(minWidth(column), Math.round(width));
}

/**
 * The stored widths, each set holding only its own columns with sane
 * values; anything unreadable falls back to the defaults.
 */
export function readColumnWidths(stored: string | null): ColumnWidths {
  let parsed: unknown = null;
  try {
    parsed = stored ? JSON.parse(stored) : null;
  } catch {
    parsed = null;
  }
  const out: Record<ColumnSetName, Partial<Record<ColumnKey, number>>> = { windows: {}, unix: {} };
  for (const set of Object.keys(columnSets) as ColumnSetName[]) {
    const src = (parsed as Record<string, unknown> | null)?.[set];
    for (const column of columnSets[set]) {
      const value = (src as Record<string, unknown> | undefined)?.[column];
      out[set][column] = typeof value === "number" ? clampWidth(column, value) : defaultWidths[column];
    }
  }
  return out;
}

export function withColumnWidth(widths: ColumnWidths, set: ColumnSetName, column: ColumnKey, width: number): ColumnWidths {
  return { ...widths, [set]: { ...widths[set], [column]: clampWidth(column, width) } };
}

export function typeText(entry: Pick<Entry, "name" | "isDir" | "isLink">): string {
  if (entry.isLink) return fileTexts.typeLink;
  if (entry.isDir) return fileTexts.typeFolder;
  const dot = entry.name.lastIndexOf(".");
  // A leading dot (".bashrc") names a hidden file, not an extension.
  if (dot > 0 && dot < entry.name.length - 1) return fileTexts.typeExtension(entry.name.slice(dot + 1).toUpperCase());
  return fileTexts.typeFile;
}

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "short", timeStyle: "short" });

export function formatDate(modTime: string): string {
  const t = Date.parse(modTime);
  return Number.isFinite(t) && t > 0 ? dateFormat.format(t) : "";
}

/** The name cell's text: a link's name is followed by its target. */
export function nameText(entry: Pick<Entry, "name" | "isLink" | "linkTarget">): string {
  const name = displayName(entry.name);
  return entry.isLink && entry.linkTarget ? `${name} → ${entry.linkTarget}` : name;
}

// ---- paths ------------------------------------------------------------------

export function joinPath(folder: string, name: string, sep: string): string {
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

/** The last element of a path, or the path itself at a root. */
export function baseName(path: string, sep: string): string {
  const trimmed = path.length > 1 && path.endsWith(sep) ? path.slice(0, -1) : path;
  const at = trimmed.lastIndexOf(sep);
  return at >= 0 && at < trimmed.length - 1 ? trimmed.slice(at + 1) : trimmed;
}

/**
 * What the path box's text opens: "~" is the pane's home and "~" followed by
 * the separator starts from it; anything else stands as typed.
 */
export function resolveTyped(text: string, home: string, sep: string): string {
  const typed = text.trim();
  if (typed === "~") return home;
  if (typed.startsWith(`~${sep}`) && home) return joinPath(home, typed.slice(2), sep);
  return typed;
}

// ---- rows of files being transferred ----------------------------------------

export const PART_SUFFIX = ".shellwick-part";

/** The transfer fields a partial row reads. */
export interface PartialSource {
  direction: TransferDirection;
  dst: string;
  size: number;
  bytes: number;
  state: TransferState;
}

export interface PartialRow {
  /** The name without the suffix. */
  name: string;
  direction: TransferDirection;
  percent: number;
  bytes: number;
}

const unfinished: ReadonlySet<TransferState> = new Set(["queued", "running", "paused"]);

/**
 * The transfers whose partial files a pane may show, by destination path;
 * only unfinished ones count, so a cancelled transfer's leftover is an
 * ordinary file again.
 */
export function partialTargets<T extends PartialSource>(transfers: readonly T[]): Map<string, T> {
  const out = new Map<string, T>();
  for (const t of transfers) if (unfinished.has(t.state)) out.set(t.dst, t);
  return out;
}

export function partialRow(name: string, folder: string, sep: string, targets: ReadonlyMap<string, PartialSource>): PartialRow | null {
  if (!name.endsWith(PART_SUFFIX) || name.length === PART_SUFFIX.length) return null;
  const plain = name.slice(0, -PART_SUFFIX.length);
  const t = targets.get(joinPath(folder, plain, sep));
  if (!t) return null;
  const percent = t.size > 0 ? Math.min(100, Math.floor((t.bytes / t.size) * 100)) : 0;
  return { name: plain, direction: t.direction, percent, bytes: t.bytes };
}

// ---- messages -----------------------------------------------------------------

export interface DeleteCounts {
  files: number;
  folders: number;
  /** The count stopped at its limit: there are more. */
  more?: boolean;
}

function counted(n: number, one: string, many: string, more: boolean): string {
  return `${more ? "at least " : ""}${n} ${n === 1 ? one : many}`;
}

/** A chosen row as the delete question counts it: a link to a folder is a file. */
export interface ChosenRow {
  name: string;
  isDir: boolean;
  isLink?: boolean;
}

const isFolder = (row: ChosenRow) => row.isDir && !row.isLink;

/**
 * The delete question for the chosen rows: one row is "this file" or "this
 * folder"; several are counted, the chosen rows with everything inside the
 * chosen folders (`inside`, the program's summary). The closing sentence
 * follows the chosen folders.
 */
export function deleteQuestion(chosen: readonly ChosenRow[], inside: DeleteCounts, remote: boolean): { title: string; message: string } {
  const one = chosen.length === 1;
  const title = one ? fileTexts.deleteTitleOne(displayName(chosen[0]!.name)) : fileTexts.deleteTitleMany(chosen.length);
  const folders = chosen.filter(isFolder).length;
  let what: string;
  if (one) what = folders === 1 ? "this folder" : "this file";
  else {
    const more = inside.more === true;
    const files = chosen.length - folders + inside.files;
    const allFolders = folders + inside.folders;
    const parts: string[] = [];
    if (files > 0) parts.push(counted(files, "file", "files", more));
    if (allFolders > 0) parts.push(counted(allFolders, "folder", "folders", more));
    what = parts.join(" and ");
  }
  let message = `This permanently deletes ${what} from ${remote ? "the server" : "this computer"}.`;
  if (folders === 1) message += " The selected folder and everything in it will be deleted.";
  else if (folders > 1) message += " The selected folders and everything in them will be deleted.";
  return { title, message: `${message} This can't be undone.` };
}

/** Why a move within a pane did nothing: some names are already in the target folder. */
export function moveBlockedMessage(existing: readonly string[], targetFolder: string, sep: string): string {
  const one = existing.length === 1;
  const what = one ? `“${displayName(existing[0]!)}”` : `${existing.length} items`;
  return `${what} ${one ? "is" : "are"} already in ${displayName(baseName(targetFolder, sep))}. Rename or delete ${one ? "it" : "them"}, and then try moving the files again.`;
}

/** A name that can be one path element of this pane: not empty, ".", "..", nor holding the separator or NUL. */
export function validName(name: string, sep: string): boolean {
  return name !== "" && name !== "." && name !== ".." && !name.includes("/") && !name.includes(sep) && !name.includes("\0");
}
