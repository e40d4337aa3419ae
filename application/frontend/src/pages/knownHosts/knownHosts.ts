// The known-hosts page's rules: how an entry is named, which entries a
// search keeps, and what the confirmations say.

import type { KnownHostEntry } from "../../bridge/generated";

export const knownHostsTexts = {
  heading: "Known hosts",
  intro: "Host keys trusted in Shellwick. They’re end-to-end encrypted and available on your other devices.",
  count: (n: number) => `${n} ${n === 1 ? "key" : "keys"}`,
  reload: "Reload",
  clearAll: "Clear all",
  filterPlaceholder: "Filter by host or fingerprint",
  filterLabel: "Filter known hosts",
  columnHost: "Host",
  columnType: "Type",
  columnFingerprint: "Fingerprint",
  hashed: "hashed entry",
  copyFingerprint: "Copy Fingerprint",
  removeKeyMenu: "Remove Key…",
  removeKeyButton: "Remove key",
  fingerprintCopied: "The fingerprint has been copied successfully.",
  removeTitle: (entry: KnownHostEntry) =>
    `Remove host key for ${entry.hashed ? "this hashed entry" : entry.hosts.join(", ")}?`,
  removeMessage: "Shellwick will ask you to verify this host's key again the next time you connect.",
  remove: "Remove",
  clearTitle: "Clear all known hosts?",
  clearMessage: (n: number) =>
    `All ${n} saved host key${n === 1 ? "" : "s"} are removed. Shellwick will ask you to verify each host again the next time you connect.`,
  noMatches: "No matches",
  empty: "No known hosts yet. Keys appear here after you accept them.",
  loading: "Loading known hosts…",
} as const;

/** The Host column: the names as written, or "hashed entry", then the marker when there is one. */
export function hostLabel(entry: KnownHostEntry): string {
  const names = entry.hashed ? knownHostsTexts.hashed : entry.hosts.join(", ");
  return entry.marker ? `${names} @${entry.marker}` : names;
}

/**
 * Entries whose host names or fingerprint contain the filter, ignoring case
 * on both sides: a fingerprint is Base64, so a pasted one may come in
 * another case than the listed one and still has to be found.
 */
export function filterEntries(entries: readonly KnownHostEntry[], filter: string): KnownHostEntry[] {
  const needle = filter.trim().toLowerCase();
  if (needle === "") return [...entries];
  return entries.filter(
    (e) =>
      e.fingerprint.toLowerCase().includes(needle) ||
      e.hosts.some((h) => h.toLowerCase().includes(needle)),
  );
}
