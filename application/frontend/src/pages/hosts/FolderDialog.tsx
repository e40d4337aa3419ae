// Naming a new folder, or renaming one.

import { useState } from "react";
import { ProfileService } from "../../bridge/generated";
import { useStore } from "../../core/store";
import { texts } from "../../texts";
import { Field, FormDialog } from "../../ui";

export function FolderDialog({ vaultId, folderId, parentId, onClose }: { vaultId: string; folderId?: string; parentId?: string; onClose: () => void }) {
  const existing = useStore((s) => (folderId ? s.profiles.value.folders.find((f) => f.id === folderId) : undefined));
  const [name, setName] = useState(existing?.name ?? "");
  const save = () => {
    const folder = existing ? { ...existing, name: name.trim() } : { id: "", vaultId, name: name.trim(), parentId: parentId || undefined };
    return ProfileService.SaveFolder(folder);
  };
  return (
    <FormDialog
      title={existing ? texts.folderDialogRename(existing.name) : texts.folderDialogNew}
      testId="folder-dialog"
      submitLabel={existing ? texts.save : texts.create}
      submitTestId="folder-save"
      canSubmit={name.trim() !== ""}
      onSubmit={save}
      onClose={onClose}
    >
      <Field label={texts.folderName}>
        <input type="text" data-autofocus data-testid="folder-name" placeholder={texts.folderNamePlaceholder} value={name} onChange={(ev) => setName(ev.target.value)} />
      </Field>
    </FormDialog>
  );
}
