// The hosts page's rules: a host's user, address and status, search, the OS
// filter, ordering, counts and dates. Pure functions over the snapshots, so
// the sidebar and the page agree and tests can read them as tables.

import type { Identity, Profile, SessionInfo } from "../../bridge/generated";
import type { HostsSort } from "../../core/prefs";
import { FolderTree } from "./folders";

/** Case- and accent-insensitive natural order: digit runs compare as numbers. */
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
export const compareNames = (a: string, b: string): number => collator.compare(a, b);

/** The host's user: its own, else the chosen identity's user name, else empty. */
export function hostUser(profile: Profile, identities: ReadonlyMap<string, Identity>): string {
  if (profile.user) return profile.user;
  if (profile.auth === "identity" && profile.identityId) return identities.get(profile.identityId)?.username ?? "";
  return "";
}

/** "user@host", with ":port" when the port is not 22; "?" stands for a missing user. */
export function addressText(profile: Pick<Profile, "host" | "port">, user: string): string {
  return `${user || "?"}@${profile.host}${profile.port !== 22 ? `:${profile.port}` : ""}`;
}

/**
 * The lower-cased text a search looks in, made once per host (and again only
 * when its user changes), so typing into a search of thousands of hosts
 * costs one substring test per host.
 */
const searchTexts = new WeakMap<Profile, { user: string; text: string }>();

function searchText(profile: Profile, user: string): string {
  let cached = searchTexts.get(profile);
  if (!cached || cached.user !== user) {
    // A typed search never holds a line feed, so it cannot match across the parts.
    cached = { user, text: `${profile.name}\n${profile.host}\n${user}@${profile.host}`.toLowerCase() };
    searchTexts.set(profile, cached);
  }
  return cached.text;
}

/**
 * Whether a host matches a search text: the text, ignoring case on both
 * sides, is inside its name, its host name, or its user, "@" and host name.
 */
export function matchesSearch(profile: Profile, user: string, text: string): boolean {
  const needle = text.trim().toLowerCase();
  if (needle === "") return true;
  return searchText(profile, user).includes(needle);
}

/** The rank of a session state: connected 3, connecting or authenticating 2, lost or failed 1, else 0. */
export function stateRank(state: string): number {
  switch (state) {
    case "connected":
      return 3;
    case "connecting":
    case "authenticating":
      return 2;
    case "lost":
    case "failed":
      return 1;
    default:
      return 0;
  }
}

export function isLive(state: string | undefined): boolean {
  return state === "connecting" || state === "authenticating" || state === "connected";
}

/** Each profile's status: the state of its best-ranked session; profiles without a session are absent. */
export function hostStatuses(sessions: Iterable<SessionInfo>): Map<string, string> {
  const out = new Map<string, string>();
  for (const s of sessions) {
    if (!s.profileId) continue;
    const best = out.get(s.profileId);
    if (best === undefined || stateRank(s.state) > stateRank(best)) out.set(s.profileId, s.state);
  }
  return out;
}

/** Order of the "status" sort: connected, then live, then any other state, then no session. */
function statusOrder(state: string | undefined): number {
  if (state === undefined) return 3;
  if (state === "connected") return 0;
  if (isLive(state)) return 1;
  return 2;
}

export function sortHosts(hosts: Profile[], sort: HostsSort, statuses: ReadonlyMap<string, string>): Profile[] {
  const byName = (a: Profile, b: Profile) => compareNames(a.name, b.name);
  const compare: (a: Profile, b: Profile) => number =
    sort === "address"
      ? (a, b) => compareNames(`${a.host}:${a.port}`, `${b.host}:${b.port}`) || byName(a, b)
      : sort === "status"
        ? (a, b) => statusOrder(statuses.get(a.id)) - statusOrder(statuses.get(b.id)) || byName(a, b)
        : byName;
  return [...hosts].sort(compare);
}

export interface Filters {
  search: string;
  /** Chosen OS values; values no host has any more are ignored. */
  os: ReadonlySet<string>;
  connectedOnly: boolean;
}

export const noFilters: Filters = { search: "", os: new Set(), connectedOnly: false };

export interface Listing {
  filtering: boolean;
  folders: { id: string; name: string; path: string }[];
  hosts: { profile: Profile; path: string }[];
}

export interface ListingInput {
  profiles: readonly Profile[];
  tree: FolderTree;
  vaultId: string;
  folderId: string;
  filters: Filters;
  sort: HostsSort;
  statuses: ReadonlyMap<string, string>;
  identities: ReadonlyMap<string, Identity>;
}

/** The OS values the vault's hosts have, sorted. */
export function vaultOsValues(profiles: readonly Profile[], vaultId: string): string[] {
  const set = new Set<string>();
  for (const p of profiles) if (p.vaultId === vaultId && p.os) set.add(p.os);
  return [...set].sort(compareNames);
}

/**
 * What the page lists: without filters the folder's subfolders and hosts;
 * with filters the matching hosts of its whole subtree (and, when the search
 * text is the only filter, the subtree's folders whose names contain it).
 */
export function listHosts(input: ListingInput): Listing {
  const { profiles, tree, vaultId, folderId, filters, sort, statuses, identities } = input;
  const present = new Set(vaultOsValues(profiles, vaultId));
  const os = [...filters.os].filter((v) => present.has(v));
  const search = filters.search.trim().toLowerCase();
  const filtering = search !== "" || os.length > 0 || filters.connectedOnly;
  const inVault = (p: Profile) => p.vaultId === vaultId;
  const folderOf = (p: Profile) => (p.folderId && tree.byId.has(p.folderId) ? p.folderId : "");

  if (!filtering) {
    const folders = [...tree.childrenOf(folderId)]
      .filter((f) => f.vaultId === vaultId)
      .sort((a, b) => compareNames(a.name, b.name))
      .map((f) => ({ id: f.id, name: f.name, path: "" }));
    const hosts = profiles.filter((p) => inVault(p) && folderOf(p) === folderId);
    return { filtering, folders, hosts: sortHosts(hosts, sort, statuses).map((profile) => ({ profile, path: "" })) };
  }

  const osSet = new Set(os);
  const hosts = profiles.filter(
    (p) =>
      inVault(p) &&
      tree.within(folderOf(p), folderId) &&
      matchesSearch(p, hostUser(p, identities), search) &&
      (osSet.size === 0 || osSet.has(p.os ?? "")) &&
      (!filters.connectedOnly || statuses.get(p.id) === "connected"),
  );
  const folders =
    search !== "" && os.length === 0 && !filters.connectedOnly
      ? tree
          .descendants(folderId)
          .filter((f) => f.vaultId === vaultId && f.name.toLowerCase().includes(search))
          .sort((a, b) => compareNames(a.name, b.name))
          .map((f) => ({ id: f.id, name: f.name, path: tree.pathText(tree.parentOf(f.id), folderId) }))
      : [];
  return {
    filtering,
    folders,
    hosts: sortHosts(hosts, sort, statuses).map((profile) => ({ profile, path: tree.pathText(folderOf(profile), folderId) })),
  };
}

/** "1 host", "2 hosts". */
export function countText(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

const osNames: Readonly<Record<string, string>> = {
  ubuntu: "Ubuntu",
  debian: "Debian",
  raspbian: "Raspberry Pi OS",
  alpine: "Alpine",
  rhel: "Red Hat Enterprise Linux",
  centos: "CentOS",
  rocky: "Rocky Linux",
  almalinux: "AlmaLinux",
  fedora: "Fedora",
  windows: "Windows",
  linux: "Linux",
  kali: "Kali Linux",
  manjaro: "Manjaro",
  pop: "Pop!_OS",
  void: "Void Linux",
  zorin: "Zorin OS",
  arch: "Arch Linux",
  amzn: "Amazon Linux",
  opensuse: "openSUSE",
  "opensuse-leap": "openSUSE Leap",
  "opensuse-tumbleweed": "openSUSE Tumbleweed",
  sles: "SUSE Linux Enterprise",
  freebsd: "FreeBSD",
  openbsd: "OpenBSD",
  netbsd: "NetBSD",
  nixos: "NixOS",
  macos: "macOS",
  linuxmint: "Linux Mint",
  gentoo: "Gentoo",
  elementary: "elementary OS",
  endeavouros: "EndeavourOS",
  ol: "Oracle Linux",
};

/** The display name of an OS value; an unknown value with its first letter in upper case. */
export function osName(os: string): string {
  return Object.hasOwn(osNames, os) ? osNames[os]! : os.charAt(0).toUpperCase() + os.slice(1);
}

const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "Today, 09:05", "Yesterday", "3 Mar", or "3 Mar 2024" for another year. */
export function lastConnectedText(ms: number, now: Date = new Date()): string {
  const at = new Date(ms);
  const day = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const today = day(now);
  const pad = (n: number) => String(n).padStart(2, "0");
  if (day(at) === today) return `Today, ${pad(at.getHours())}:${pad(at.getMinutes())}`;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1).getTime();
  if (day(at) === yesterday) return "Yesterday";
  const text = `${at.getDate()} ${months[at.getMonth()]}`;
  return at.getFullYear() === now.getFullYear() ? text : `${text} ${at.getFullYear()}`;
}

/** How a host signs in, as its tile says it: the identity's or key's name, the key file's base name, or "Password". */
export function signInLabel(
  profile: Profile,
  identities: ReadonlyMap<string, Identity>,
  keys: ReadonlyMap<string, { name: string }>,
  keychainLoaded: boolean,
): string {
  switch (profile.auth) {
    case "identity": {
      const identity = profile.identityId ? identities.get(profile.identityId) : undefined;
      return identity?.name ?? (keychainLoaded ? "Missing identity" : "");
    }
    case "key": {
      const key = profile.keyId ? keys.get(profile.keyId) : undefined;
      return key?.name ?? (keychainLoaded ? "Missing key" : "");
    }
    case "keyfile":
      return profile.keyPath ? (profile.keyPath.split("/").pop() ?? profile.keyPath) : "Missing key file";
    default:
      return "Password";
  }
}

/**
 * Hosts below each folder, counted through every level; only hosts that
 * `counts` accepts (the matching ones while searching). Top-level hosts count under "".
 */
export function hostCounts(profiles: readonly Profile[], tree: FolderTree, vaultId: string, counts: (p: Profile) => boolean = () => true): Map<string, number> {
  const direct = new Map<string, number>();
  let total = 0;
  for (const p of profiles) {
    if (p.vaultId !== vaultId || !counts(p)) continue;
    total++;
    if (p.folderId && tree.byId.has(p.folderId)) direct.set(p.folderId, (direct.get(p.folderId) ?? 0) + 1);
  }
  // Each folder's own hosts count for it and every folder above it.
  const out = new Map<string, number>();
  if (total > 0) out.set("", total);
  for (const [folderId, n] of direct) {
    for (const folder of tree.chain(folderId)) out.set(folder.id, (out.get(folder.id) ?? 0) + n);
  }
  return out;
}
