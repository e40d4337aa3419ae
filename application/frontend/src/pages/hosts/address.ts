// The host dialog's reading of what the user typed, and the check line
// under the address that says what will happen (or what is missing).

import type { Identity, Key } from "../../bridge/generated";

export interface TypedAddress {
  user: string;
  host: string;
  /** The port from the address; null when it carries none. */
  port: number | null;
}

/**
 * The address field: read as an address only when it has a user or a port
 * (an optional user without "@" or white space and "@", a host without "@",
 * white space or ":" or a bracketed IPv6 address, an optional ":" and
 * digits); otherwise the whole trimmed text is the host.
 */
export function parseAddress(text: string): TypedAddress {
  const trimmed = text.trim();
  const m = /^(?:([^@\s]+)@)?(\[[^\]\s@]+\]|[^@\s:]+)(?::(\d+))?$/.exec(trimmed);
  if (m && (m[1] !== undefined || m[3] !== undefined)) {
    const host = m[2]!.startsWith("[") ? m[2]!.slice(1, -1) : m[2]!;
    return { user: m[1] ?? "", host, port: m[3] !== undefined ? Number(m[3]) : null };
  }
  return { user: "", host: trimmed, port: null };
}

export type AuthMethod = "password" | "keyfile" | "identity" | "key";

export interface HostDraft {
  address: string;
  port: string;
  user: string;
  auth: AuthMethod | "";
  identityId: string;
  keyId: string;
  keyPath: string;
}

export interface Resolved {
  host: string;
  port: number;
  user: string;
  /** The identity that supplies the user, when it does. */
  userFrom: Identity | null;
}

export function resolveDraft(draft: HostDraft, identities: ReadonlyMap<string, Identity>): Resolved {
  const typed = parseAddress(draft.address);
  const portField = draft.port.trim();
  const port = typed.port ?? (portField !== "" ? Number(portField) : 22);
  const identity = draft.auth === "identity" ? (identities.get(draft.identityId) ?? null) : null;
  const own = draft.user.trim() || typed.user;
  const user = own || identity?.username || "";
  return { host: typed.host, port, user, userFrom: own === "" && identity?.username ? identity : null };
}

/** The check line and whether saving is allowed (only on the last line). */
export function checkLine(
  draft: HostDraft,
  identities: ReadonlyMap<string, Identity>,
  keys: ReadonlyMap<string, Key>,
): { text: string; ok: boolean } {
  const r = resolveDraft(draft, identities);
  if (/[\s/]/.test(r.host)) return { text: "The address can't contain spaces or slashes", ok: false };
  if (r.user === "") {
    const more = draft.auth === "identity" ? ", or pick an identity" : "";
    return { text: `Add a username: user@host or the Username field${more}`, ok: false };
  }
  if (draft.auth === "") return { text: "Choose how to sign in", ok: false };
  if (draft.auth === "identity" && !identities.has(draft.identityId)) return { text: "Pick an identity from the Keychain.", ok: false };
  if (draft.auth === "key" && !keys.has(draft.keyId)) return { text: "Pick an SSH key from the Keychain.", ok: false };
  if (draft.auth === "keyfile" && draft.keyPath.trim() === "") return { text: "Choose a key file.", ok: false };
  const from = r.userFrom ? ` (from ${r.userFrom.name})` : "";
  return { text: `Connects as ${r.user}${from} to ${r.host} on port ${r.port}`, ok: true };
}
