// Naming a new folder, or renaming one.

import { useState } from "react";
import { ProfileService } from "../../bridge/generated";
import { errorText } from "../../app/errors";
import { useStore } from "../../app/store";
import { texts } from "../../texts";
import { Button, Dialog, Field } from "../../ui";

export function FolderDialog({ vaultId, folderId, parentId, onClose }: { vaultId: string; folderId?: string; parentId?: string; onClose: () => void }) {
  const existing = useStore((s) => (folderId ? s.profiles.value.folders.find((f) => f.id === folderId) : undefined));
  const [name, setName] = useState(existing?.name ?? "");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const save = () => {
    if (name.trim() === "" || busy) return;
    setBusy(true);
    const folder = existing ? { ...existing, name: name.trim() } : { id: "", vaultId, name: name.trim(), parentId: parentId || undefined };
    ProfileService.SaveFolder(folder).then(onClose, (err: unknown) => {
      setBusy(false);
      setProblem(errorText(err));
    });
  };
  return (
    <Dialog
      title={existing ? texts.folderDialogRename(existing.name) : texts.folderDialogNew}
      onClose={onClose}
      onSubmit={save}
      testId="folder-dialog"
      actions={
        <>
          <Button kind="ghost" onClick={onClose}>
            {texts.cancel}
          </Button>
          <Button kind="primary" type="submit" disabled={name.trim() === "" || busy} data-testid="folder-save">
            {existing ? texts.save : texts.create}
          </Button>
        </>
      }
    >
      <Field label={texts.folderName}>
        <input type="text" data-autofocus data-testid="folder-name" placeholder={texts.folderNamePlaceholder} value={name} onChange={(ev) => setName(ev.target.value)} />
      </Field>
      {problem && (
        <p className="error" role="alert">
          {problem}
        </p>
      )}
    </Dialog>
  );
}
