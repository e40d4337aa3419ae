// The snippets page's rules: search, line counts, previews and the texts.

import type { Snippet } from "../../bridge/generated";

export const snippetTexts = {
  heading: "Snippets",
  intro:
    "Commands to type into a terminal or copy, on any host in any vault. Their contents are end-to-end encrypted and synced to your account only, so members of a shared vault don't see them.",
  newSnippet: "New snippet",
  searchPlaceholder: "Search by name or command",
  columnSnippet: "Snippet",
  columnLines: "Lines",
  columnUpdated: "Last updated",
  lines: (n: number) => `${n} ${n === 1 ? "line" : "lines"}`,
  noMatches: "No snippets match.",
  emptyBefore: "No snippets yet. ",
  emptyAfter: " saves commands to type into a session line by line, or to copy.",
  edit: "Edit",
  editMenu: "Edit…",
  copy: "Copy",
  deleteMenu: "Delete…",
  deleteTitle: (name: string) => `Delete ${name}?`,
  deleteMessage: "The snippet is removed.",
  /** Snippets belong to the account: a deletion reaches every device of the user, and nobody else. */
  deleteReach: "It is also removed on your other devices.",
  delete: "Delete",
  deleteSnippet: "Delete snippet",
  commands: "Commands",
  copySnippet: "Copy snippet",
  copied: "The snippet has been copied successfully.",
  runNote: "To type it into a session, pick it from the snippets button above the terminal.",
  updated: "Updated",
  unknown: "Unknown",
  loading: "Loading snippets…",
  // The snippet dialog.
  dialogNew: "New snippet",
  dialogEdit: (name: string) => `Edit ${name}`,
  name: "Name",
  namePlaceholder: "Restart nginx",
  save: "Save snippet",
  cancel: "Cancel",
  // The run dialog of a terminal tab.
  runTitle: (name: string) => `Run ${name}`,
  runNoteEdit: "Change a port, password or anything else for this run. The saved snippet stays as it is.",
  run: "Run snippet",
  runReadyTitle: "Type it into the terminal, a line at a time",
  runNotReadyTitle: "Connect and start a shell to run a snippet",
  runInTab: "Run in a tab",
  runInTabNone: "Connect a host first: open tabs with a shell are listed here.",
} as const;

/** Snippets whose name or commands contain the search, ignoring case on both sides. */
export function filterSnippets(list: readonly Snippet[], search: string): Snippet[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return [...list];
  return list.filter((s) => s.name.toLowerCase().includes(needle) || s.contents.toLowerCase().includes(needle));
}

/** Lines as the runner types them: blank lines inside count, line ends around do not. */
export function lineCount(contents: string): number {
  const trimmed = contents.replace(/\r\n?/g, "\n").replace(/^\n+|\n+$/g, "");
  return trimmed === "" ? 0 : trimmed.split("\n").length;
}

/** One line that previews the commands: the non-blank lines joined with " ; ", cut at `max` characters. */
export function preview(contents: string, max = 80): string {
  const joined = contents
    .split(/\r\n?|\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "")
    .join(" ; ");
  const chars = [...joined];
  return chars.length > max ? `${chars.slice(0, max - 1).join("")}…` : joined;
}

/** Whether the snippet dialog may save: both fields non-blank, the name within 100 characters. */
export function canSaveSnippet(name: string, contents: string): boolean {
  const n = name.trim();
  return n !== "" && [...n].length <= 100 && contents.trim() !== "";
}
