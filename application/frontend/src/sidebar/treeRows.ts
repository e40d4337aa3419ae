// The sidebar's folder-and-host tree as a flat list of rows, so it can be
// drawn a screenful at a time. Folders come first, then hosts, at each level
// in the snapshot's order. While searching, only matching hosts show, their
// folders open by themselves, and folders without a match are hidden.

import type { Identity, Profile } from "../bridge/generated";
import type { FolderTree } from "../pages/hosts/folders";
import { hostCounts, hostUser, matchesSearch } from "../pages/hosts/rules";

export type TreeRow =
  | { kind: "folder"; id: string; name: string; depth: number; count: number; open: boolean }
  | { kind: "host"; id: string; profile: Profile; depth: number };

export function treeRows(
  profiles: readonly Profile[],
  tree: FolderTree,
  vaultId: string,
  expanded: ReadonlySet<string>,
  search: string,
  identities: ReadonlyMap<string, Identity>,
): TreeRow[] {
  const needle = search.trim().toLowerCase();
  const searching = needle !== "";
  const matching = new Set<Profile>();
  for (const p of profiles) if (p.vaultId === vaultId && (!searching || matchesSearch(p, hostUser(p, identities), needle))) matching.add(p);
  const matches = (p: Profile) => matching.has(p);
  const counts = hostCounts(profiles, tree, vaultId, matches);

  const hostsIn = new Map<string, Profile[]>();
  for (const p of profiles) {
    if (!matches(p)) continue;
    const folder = p.folderId && tree.byId.has(p.folderId) ? p.folderId : "";
    let list = hostsIn.get(folder);
    if (!list) hostsIn.set(folder, (list = []));
    list.push(p);
  }

  const rows: TreeRow[] = [];
  const seen = new Set<string>();
  const walk = (parent: string, depth: number) => {
    for (const f of tree.childrenOf(parent)) {
      if (f.vaultId !== vaultId || seen.has(f.id)) continue;
      seen.add(f.id);
      const count = counts.get(f.id) ?? 0;
      if (searching && count === 0) continue;
      const open = searching || expanded.has(f.id);
      rows.push({ kind: "folder", id: f.id, name: f.name, depth, count, open });
      if (open) walk(f.id, depth + 1);
    }
    for (const p of hostsIn.get(parent) ?? []) rows.push({ kind: "host", id: p.id, profile: p, depth });
  };
  walk("", 0);
  return rows;
}

/** A quick-connect text: one word with exactly one "@" and text on both sides. */
export function isQuickTarget(text: string): boolean {
  const t = text.trim();
  return /^[^@\s]+@[^@\s]+$/.test(t);
}
