// The hosts page's context menus: on a host, on a folder, on empty space.

import { Copy, FolderOpen, FolderPlus, LayoutGrid, List, Pencil, Play, Plus, Trash2, ArrowUp, X } from "lucide-react";
import { ProfileService, type Folder, type Profile, type Vault } from "../../bridge/generated";
import type { HostsLayout } from "../../core/prefs";
import { getState, openDialog, setState, showFailure, showToast } from "../../core/store";
import { connectHost } from "../../tabs/actions";
import { texts } from "../../texts";
import type { MenuEntry } from "../../ui";
import { FolderTree } from "./folders";

function moveEntries(others: Vault[], move: (v: Vault) => void): MenuEntry[] {
  if (others.length === 0) return [];
  return [{ heading: texts.menuMoveToVault }, ...others.map((v) => ({ label: v.name, indent: true, onSelect: () => move(v) }))];
}

export function hostMenu(p: Profile, vaults: Vault[], selectedId: string | null): MenuEntry[] {
  return [
    { label: texts.menuConnect, icon: Play, onSelect: () => void connectHost(p.id) },
    { label: texts.menuOpenFiles, icon: FolderOpen, onSelect: () => void connectHost(p.id, "files") },
    "separator",
    { label: texts.menuEdit, icon: Pencil, onSelect: () => openDialog({ kind: "host", vaultId: p.vaultId, profileId: p.id }) },
    { label: texts.menuClone, icon: Copy, onSelect: () => ProfileService.Duplicate(p.id).catch(showFailure) },
    ...moveEntries(
      vaults.filter((v) => v.id !== p.vaultId),
      (v) =>
        ProfileService.MoveToVault(p.id, v.id).then(() => {
          showToast(texts.hostMoved(p.name, v.name));
          if (selectedId === p.id) setState({ selectedHostId: null });
        }, showFailure),
    ),
    "separator",
    { label: texts.menuDelete, icon: Trash2, danger: true, testId: "menu-delete", onSelect: () => openDialog({ kind: "deleteHost", profileId: p.id }) },
  ];
}

export function folderMenu(f: Folder, vaults: Vault[], open: (id: string) => void): MenuEntry[] {
  return [
    { label: texts.menuOpen, icon: FolderOpen, onSelect: () => open(f.id) },
    { label: texts.menuNewHostHere, icon: Plus, onSelect: () => openDialog({ kind: "host", vaultId: f.vaultId, folderId: f.id }) },
    { label: texts.menuNewSubfolder, icon: FolderPlus, onSelect: () => openDialog({ kind: "folder", vaultId: f.vaultId, parentId: f.id }) },
    { label: texts.menuRename, icon: Pencil, onSelect: () => openDialog({ kind: "folder", vaultId: f.vaultId, folderId: f.id }) },
    ...moveEntries(
      vaults.filter((v) => v.id !== f.vaultId),
      (v) =>
        ProfileService.MoveFolderToVault(f.id, v.id).then(() => {
          showToast(texts.folderMoved(f.name, v.name));
          // The selected host goes when it lay in the moved folder's subtree.
          const { selectedHostId, profiles } = { selectedHostId: getState().selectedHostId, profiles: getState().profiles.value };
          const selected = profiles.profiles.find((p) => p.id === selectedHostId);
          const tree = new FolderTree(profiles.folders);
          if (selected?.folderId && tree.within(selected.folderId, f.id)) setState({ selectedHostId: null });
        }, showFailure),
    ),
    "separator",
    { label: texts.menuDeleteFolder, icon: Trash2, danger: true, onSelect: () => openDialog({ kind: "deleteFolder", folderId: f.id }) },
  ];
}

export interface PageMenuInput {
  vaultId: string;
  folderId: string;
  parentId: string;
  layout: HostsLayout;
  setLayout: (layout: HostsLayout) => void;
  filtering: boolean;
  clear: () => void;
  goFolder: (id: string) => void;
}

export function pageMenu(m: PageMenuInput): MenuEntry[] {
  return [
    { label: texts.menuNewHost, icon: Plus, onSelect: () => openDialog({ kind: "host", vaultId: m.vaultId, folderId: m.folderId }) },
    { label: texts.menuNewFolder, icon: FolderPlus, onSelect: () => openDialog({ kind: "folder", vaultId: m.vaultId, parentId: m.folderId }) },
    ...(m.folderId
      ? [
          { label: texts.menuRenameHere, icon: Pencil, onSelect: () => openDialog({ kind: "folder", vaultId: m.vaultId, folderId: m.folderId }) },
          { label: texts.menuGoToParent, icon: ArrowUp, onSelect: () => m.goFolder(m.parentId) },
        ]
      : []),
    "separator",
    { label: texts.gridView, icon: LayoutGrid, checked: m.layout === "grid", onSelect: () => m.setLayout("grid") },
    { label: texts.listView, icon: List, checked: m.layout === "list", onSelect: () => m.setLayout("list") },
    ...(m.filtering ? ["separator" as const, { label: texts.menuClearFilters, icon: X, onSelect: m.clear }] : []),
  ];
}
