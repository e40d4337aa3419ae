// The one dialog open over the frame, chosen by the store's request.

import { DeleteFolderDialog, DeleteHostDialog } from "../pages/hosts/DeleteDialogs";
import { FolderDialog } from "../pages/hosts/FolderDialog";
import { HostDialog } from "../pages/hosts/HostDialog";
import { DeleteVaultDialog, VaultDialog } from "../sidebar/VaultDialogs";
import { openDialog, useStore } from "../core/store";

const close = () => openDialog(null);

export function DialogHost() {
  const dialog = useStore((s) => s.dialog);
  switch (dialog?.kind) {
    case "host":
      return <HostDialog vaultId={dialog.vaultId} profileId={dialog.profileId} folderId={dialog.folderId} onClose={close} />;
    case "folder":
      return <FolderDialog vaultId={dialog.vaultId} folderId={dialog.folderId} parentId={dialog.parentId} onClose={close} />;
    case "vault":
      return <VaultDialog vaultId={dialog.vaultId} onClose={close} />;
    case "deleteHost":
      return <DeleteHostDialog profileId={dialog.profileId} onClose={close} />;
    case "deleteFolder":
      return <DeleteFolderDialog folderId={dialog.folderId} onClose={close} />;
    case "deleteVault":
      return <DeleteVaultDialog vaultId={dialog.vaultId} onClose={close} />;
    default:
      return null;
  }
}
