// The questions before deleting a host or a folder. They say what really
// happens: the deletion reaches the user's other devices and, in a shared
// vault, every member.

import { ProfileService, type Folder, type Profile } from "../../bridge/generated";
import { getState, setState, useStore } from "../../core/store";
import { texts } from "../../texts";
import { ConfirmDialog } from "../../ui";
import { FolderTree } from "./folders";
import { addressText, compareNames, countText, hostUser } from "./rules";
import { useHostsData } from "./useHostsData";

export function DeleteHostDialog({ profileId, onClose }: { profileId: string; onClose: () => void }) {
  const profile = useStore((s) => s.profiles.value.profiles.find((p) => p.id === profileId));
  if (!profile) return null;
  return (
    <ConfirmDialog
      title={texts.deleteHostTitle(profile.name)}
      confirmLabel={texts.deleteButton}
      onClose={onClose}
      onConfirm={() =>
        ProfileService.Delete(profile.id).then(() => {
          if (getState().selectedHostId === profile.id) setState({ selectedHostId: null });
        })
      }
    >
      <p>{texts.deleteHostBody}</p>
    </ConfirmDialog>
  );
}

interface Contents {
  folders: { folder: Folder; inside: Contents }[];
  hosts: Profile[];
}

function contentsOf(folderId: string, tree: FolderTree, profiles: readonly Profile[], seen = new Set<string>()): Contents {
  seen.add(folderId);
  const folders = [...tree.childrenOf(folderId)]
    .filter((f) => !seen.has(f.id))
    .sort((a, b) => compareNames(a.name, b.name))
    .map((folder) => ({ folder, inside: contentsOf(folder.id, tree, profiles, seen) }));
  const hosts = profiles.filter((p) => p.folderId === folderId).sort((a, b) => compareNames(a.name, b.name));
  return { folders, hosts };
}

function totals(c: Contents): { hosts: number; folders: number } {
  return c.folders.reduce(
    (t, f) => {
      const inner = totals(f.inside);
      return { hosts: t.hosts + inner.hosts, folders: t.folders + 1 + inner.folders };
    },
    { hosts: c.hosts.length, folders: 0 },
  );
}

/** "1 host and 2 subfolders" — the parts that are not zero. */
export function folderCountsText(hosts: number, folders: number): string {
  const parts = [];
  if (hosts > 0) parts.push(countText(hosts, ...texts.hostWord));
  if (folders > 0) parts.push(countText(folders, ...texts.subfolderWord));
  return parts.join(" and ");
}

export function DeleteFolderDialog({ folderId, onClose }: { folderId: string; onClose: () => void }) {
  const { snapshot, tree, identities } = useHostsData();
  const folder = tree.byId.get(folderId);
  if (!folder) return null;
  const contents = contentsOf(folder.id, tree, snapshot.profiles);
  const { hosts, folders } = totals(contents);
  const renderContents = (c: Contents) => (
    <ul className="delete-tree">
      {c.folders.map((f) => (
        <li key={f.folder.id}>
          <strong>{f.folder.name}</strong>
          {renderContents(f.inside)}
        </li>
      ))}
      {c.hosts.map((h) => (
        <li key={h.id}>
          {h.name} <span className="muted">{addressText(h, hostUser(h, identities))}</span>
        </li>
      ))}
    </ul>
  );
  return (
    <ConfirmDialog
      title={texts.deleteFolderTitle(folder.name)}
      confirmLabel={texts.deleteFolderButton}
      onClose={onClose}
      onConfirm={() =>
        ProfileService.DeleteFolder(folder.id).then(() => {
          if (getState().folderId === folder.id) setState({ folderId: "" });
        })
      }
    >
      {hosts + folders > 0 && <div className="delete-list">{renderContents(contents)}</div>}
      <p data-testid="delete-folder-message">
        {hosts + folders > 0 ? texts.deleteFolderInside(folderCountsText(hosts, folders)) : `${texts.deleteFolderEmpty} ${texts.deleteFolderReach}`}
      </p>
    </ConfirmDialog>
  );
}
