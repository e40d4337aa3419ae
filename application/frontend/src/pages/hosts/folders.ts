// The folder tree of a vault, made safe to walk. Folders arrive through sync
// from other devices, so a parent chain can loop (A in B, B in A) or name a
// folder that is gone. Every walk up the tree goes through `FolderTree`,
// which settles each folder's parent once: a folder whose chain comes back to
// itself, or whose parent is missing or in another vault, sits at the top level.

import type { Folder } from "../../bridge/generated";

export class FolderTree {
  readonly byId: ReadonlyMap<string, Folder>;
  /** Each folder's parent after the repair above; "" is the top level. */
  private readonly parents = new Map<string, string>();
  private readonly children = new Map<string, Folder[]>();

  constructor(folders: readonly Folder[]) {
    this.byId = new Map(folders.map((f) => [f.id, f]));
    for (const folder of folders) this.parents.set(folder.id, this.settleParent(folder));
    for (const folder of folders) {
      const parent = this.parents.get(folder.id)!;
      let list = this.children.get(parent);
      if (!list) this.children.set(parent, (list = []));
      list.push(folder);
    }
  }

  private settleParent(folder: Folder): string {
    const first = folder.parentId ?? "";
    const seen = new Set<string>([folder.id]);
    for (let id = first; id !== ""; ) {
      const up = this.byId.get(id);
      if (!up || up.vaultId !== folder.vaultId) return first === id ? "" : first;
      if (seen.has(id)) return id === folder.id ? "" : first; // a loop: back at itself, or one further up
      seen.add(id);
      id = up.parentId ?? "";
    }
    return first;
  }

  parentOf(folderId: string): string {
    return this.parents.get(folderId) ?? "";
  }

  /** The folders directly inside `parentId` ("" for the top level), in stored order. */
  childrenOf(parentId: string): readonly Folder[] {
    return this.children.get(parentId) ?? [];
  }

  /** The folder and its ancestors, from the top level down to it; empty for "" or an unknown id. */
  chain(folderId: string): Folder[] {
    const out: Folder[] = [];
    // The repair leaves no loop, but a bound keeps a walk finite whatever arrives.
    for (let id = folderId, steps = 0; id !== "" && steps <= this.byId.size; steps++) {
      const folder = this.byId.get(id);
      if (!folder) break;
      out.push(folder);
      id = this.parentOf(id);
    }
    return out.reverse();
  }

  /** Whether `folderId` is `ancestorId` or lies below it; everything lies below "". */
  within(folderId: string, ancestorId: string): boolean {
    if (ancestorId === "") return true;
    return this.chain(folderId).some((f) => f.id === ancestorId);
  }

  /** The names from below `fromId` down to `folderId`, joined with " / ". */
  pathText(folderId: string, fromId = ""): string {
    const chain = this.chain(folderId);
    const start = fromId === "" ? 0 : chain.findIndex((f) => f.id === fromId) + 1;
    return chain
      .slice(start)
      .map((f) => f.name)
      .join(" / ");
  }

  /** Every folder below `folderId` (not the folder itself), depth first. */
  descendants(folderId: string): Folder[] {
    const out: Folder[] = [];
    const seen = new Set<string>();
    const visit = (id: string) => {
      for (const child of this.childrenOf(id)) {
        if (seen.has(child.id)) continue;
        seen.add(child.id);
        out.push(child);
        visit(child.id);
      }
    };
    visit(folderId);
    return out;
  }
}
