// Moving hosts and folders by dragging, shared by the hosts page and the
// sidebar. The drag carries the item's id under the page's own data types.

import { ProfileService, type Folder, type Profile } from "../../bridge/generated";
import { getState, showFailure } from "../../core/store";
import type { FolderTree } from "./folders";

export const HOST_TYPE = "application/x-shellwick-host";
export const FOLDER_TYPE = "application/x-shellwick-folder";

export function dragHost(ev: React.DragEvent, profileId: string): void {
  ev.dataTransfer.setData(HOST_TYPE, profileId);
  ev.dataTransfer.effectAllowed = "move";
}

export function dragFolder(ev: React.DragEvent, folderId: string): void {
  ev.dataTransfer.setData(FOLDER_TYPE, folderId);
  ev.dataTransfer.effectAllowed = "move";
}

/** Whether a drag carries a host or a folder; drop targets accept only those. */
export function carriesItem(ev: React.DragEvent): boolean {
  const types = ev.dataTransfer.types;
  return types.includes(HOST_TYPE) || types.includes(FOLDER_TYPE);
}

/** Saves a host in another folder; the empty password keeps the stored one. */
export function moveHost(profile: Profile, folderId: string): Promise<void> {
  if ((profile.folderId ?? "") === folderId) return Promise.resolve();
  const moved: Profile = { ...profile, folderId: folderId || undefined };
  return ProfileService.Save(moved, "").then(() => undefined);
}

/**
 * Moves a folder under another; dropping it on itself, on its current parent
 * or into its own subtree does nothing.
 */
export function moveFolder(folder: Folder, parentId: string, tree: FolderTree): Promise<void> {
  if (folder.id === parentId || tree.parentOf(folder.id) === parentId || tree.within(parentId, folder.id)) return Promise.resolve();
  return ProfileService.SaveFolder({ ...folder, parentId: parentId || undefined }).then(() => undefined);
}

/** Handles a drop onto a folder ("" for the top level) of `tree`; failures show as notices. */
export function dropOnFolder(ev: React.DragEvent, folderId: string, tree: FolderTree): void {
  const hostId = ev.dataTransfer.getData(HOST_TYPE);
  const folderMoved = ev.dataTransfer.getData(FOLDER_TYPE);
  if (!hostId && !folderMoved) return;
  ev.preventDefault();
  ev.stopPropagation();
  const { profiles } = getState().profiles.value;
  if (hostId) {
    const profile = profiles.find((p) => p.id === hostId);
    if (profile) moveHost(profile, folderId).catch(showFailure);
  } else {
    const folder = tree.byId.get(folderMoved);
    if (folder) moveFolder(folder, folderId, tree).catch(showFailure);
  }
}

/** Drop-target handlers for a folder; `onOver` reports whether a drag hovers it. */
export function folderDropTarget(folderId: string, tree: FolderTree, onOver?: (over: boolean) => void) {
  return {
    onDragOver(ev: React.DragEvent) {
      if (!carriesItem(ev)) return;
      ev.preventDefault();
      ev.stopPropagation();
      ev.dataTransfer.dropEffect = "move";
      onOver?.(true);
    },
    onDragLeave() {
      onOver?.(false);
    },
    onDrop(ev: React.DragEvent) {
      onOver?.(false);
      dropOnFolder(ev, folderId, tree);
    },
  };
}
