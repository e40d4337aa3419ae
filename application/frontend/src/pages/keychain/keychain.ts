// The keychain page's rules: what kind each identity is, who uses which key,
// which rows a chip and a search keep, and what a deletion will do.

import type { Identity, Key, Profile } from "../../bridge/generated";
import { countText } from "../hosts/rules";

export type IdentityKind = "both" | "key" | "password" | "none";
export type IdentityChip = "all" | "key" | "password" | "both";
export type KeyChip = "all" | "ED25519" | "RSA" | "ECDSA";

export function identityKind(identity: Identity): IdentityKind {
  const key = Boolean(identity.keyId);
  if (key && identity.hasPassword) return "both";
  if (key) return "key";
  if (identity.hasPassword) return "password";
  return "none";
}

/** The display label of an SSH key type: "ssh-ed25519" is "ED25519", "ecdsa-…" "ECDSA". */
export function typeLabel(type: string): string {
  if (type === "ssh-ed25519") return "ED25519";
  if (type === "ssh-rsa") return "RSA";
  if (type.startsWith("ecdsa-")) return "ECDSA";
  return type.replace(/^ssh-/, "").toUpperCase();
}

/** Type and size, "RSA 4096". */
export function typeAndSize(key: Key): string {
  return key.bits > 0 ? `${typeLabel(key.type)} ${key.bits}` : typeLabel(key.type);
}

/** "SHA256:" and the first and last characters of the hash, enough to tell keys apart in a list. */
export function shortFingerprint(fingerprint: string): string {
  const [algo, hash] = fingerprint.includes(":") ? fingerprint.split(/:(.*)/s, 2) : ["", fingerprint];
  if (!hash || hash.length <= 16) return fingerprint;
  return `${algo ? `${algo}:` : ""}${hash.slice(0, 10)}…${hash.slice(-4)}`;
}

/** Hosts that sign in with this identity. */
export function hostsUsingIdentity(id: string, profiles: readonly Profile[]): Profile[] {
  return profiles.filter((p) => p.auth === "identity" && p.identityId === id);
}

/** Who uses a key: identities linked to it and hosts that sign in with it directly. */
export function keyUsers(key: Key, identities: readonly Identity[], profiles: readonly Profile[]) {
  return {
    identities: identities.filter((i) => i.keyId === key.id),
    hosts: profiles.filter((p) => p.auth === "key" && p.keyId === key.id),
  };
}

/** Counts per identity chip; an identity of no kind is counted under "All" only. */
export function identityChipCounts(identities: readonly Identity[]): Record<IdentityChip, number> {
  const counts: Record<IdentityChip, number> = { all: identities.length, key: 0, password: 0, both: 0 };
  for (const i of identities) {
    const kind = identityKind(i);
    if (kind !== "none") counts[kind] += 1;
  }
  return counts;
}

export function keyChipCounts(keys: readonly Key[]): Record<KeyChip, number> {
  const counts: Record<KeyChip, number> = { all: keys.length, ED25519: 0, RSA: 0, ECDSA: 0 };
  for (const k of keys) {
    const label = typeLabel(k.type);
    if (label === "ED25519" || label === "RSA" || label === "ECDSA") counts[label] += 1;
  }
  return counts;
}

const has = (text: string | undefined, needle: string) => (text ?? "").toLowerCase().includes(needle);
const hostMatches = (p: Profile, needle: string) => has(p.name, needle) || has(p.host, needle);

/**
 * Identities of the chip whose name, user name or key name contains the
 * search, or that a host whose name or host name contains it uses. Case is
 * ignored on both sides.
 */
export function filterIdentities(
  identities: readonly Identity[],
  chip: IdentityChip,
  search: string,
  keys: readonly Key[],
  profiles: readonly Profile[],
): Identity[] {
  const needle = search.trim().toLowerCase();
  const keyName = new Map(keys.map((k) => [k.id, k.name]));
  return identities.filter((i) => {
    if (chip !== "all" && identityKind(i) !== chip) return false;
    if (needle === "") return true;
    return (
      has(i.name, needle) ||
      has(i.username, needle) ||
      has(i.keyId ? keyName.get(i.keyId) : undefined, needle) ||
      hostsUsingIdentity(i.id, profiles).some((p) => hostMatches(p, needle))
    );
  });
}

/**
 * Keys of the chip whose name, fingerprint or comment contains the search,
 * or that an identity or a host matching it uses. Case is ignored on both
 * sides, so a pasted fingerprint is found whatever its case.
 */
export function filterKeys(
  keys: readonly Key[],
  chip: KeyChip,
  search: string,
  identities: readonly Identity[],
  profiles: readonly Profile[],
): Key[] {
  const needle = search.trim().toLowerCase();
  return keys.filter((k) => {
    if (chip !== "all" && typeLabel(k.type) !== chip) return false;
    if (needle === "") return true;
    if (has(k.name, needle) || has(k.fingerprint, needle) || has(k.comment, needle)) return true;
    const users = keyUsers(k, identities, profiles);
    return (
      users.identities.some((i) => has(i.name, needle)) ||
      users.hosts.some((p) => hostMatches(p, needle)) ||
      // Hosts that reach the key through one of its identities.
      users.identities.some((i) => hostsUsingIdentity(i.id, profiles).some((p) => hostMatches(p, needle)))
    );
  });
}

/** The sentence that says where a deletion goes: every device of the user, and every member of a shared vault. */
export function deletionReach(shared: boolean): string {
  return shared
    ? "The deletion reaches your other devices and every member of this shared vault."
    : "The deletion reaches your other devices.";
}

/** What deleting an identity does, for its confirmation. */
export function deleteIdentityMessage(hostCount: number, shared: boolean): string {
  const what =
    hostCount > 0
      ? `${countText(hostCount, "host", "hosts")}${hostCount === 1 ? " uses" : " use"} this identity and won't connect until edited to use another. Its key stays in the keychain.`
      : "Its username and password are removed from Shellwick. Its key stays in the keychain.";
  return `${what} ${deletionReach(shared)}`;
}

/** What deleting a key does, for its confirmation. */
export function deleteKeyMessage(
  key: Key,
  users: { identities: readonly Identity[]; hosts: readonly Profile[] },
  shared: boolean,
): string {
  const parts: string[] = [];
  const ids = users.identities;
  if (ids.length > 0) {
    parts.push(
      `${ids.map((i) => i.name).join(", ")} ${ids.length === 1 ? "signs" : "sign"} in with this key and will be left without one.`,
    );
  }
  const hosts = users.hosts;
  if (hosts.length > 0) {
    parts.push(
      `${hosts.length === 1 ? "Host" : "Hosts"} ${hosts.map((h) => h.name).join(", ")} ${hosts.length === 1 ? "uses" : "use"} this key and need a new key.`,
    );
  }
  let what: string;
  if (parts.length > 0) what = `${parts.join(" ")} Export it first if it exists nowhere else.`;
  else if (key.generated) what = "This key was generated by Shellwick and exists nowhere else. Export it first if you still need it.";
  else what = "The key is removed from Shellwick. The file you imported it from is not touched.";
  return `${what} ${deletionReach(shared)}`;
}
