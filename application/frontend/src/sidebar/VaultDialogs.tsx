// Creating, editing and deleting vaults.

import { useState } from "react";
import { ProfileService } from "../bridge/generated";
import { errorText } from "../core/errors";
import { useStore } from "../core/store";
import { selectVault } from "../core/vaults";
import { countText } from "../pages/hosts/rules";
import { texts } from "../texts";
import { Button, ConfirmDialog, Dialog, Field } from "../ui";
import { newVaultColour, normalizeColour, vaultColour, vaultColours } from "./vaults";

export function VaultDialog({ vaultId, onClose }: { vaultId?: string; onClose: () => void }) {
  const existing = useStore((s) => (vaultId ? s.profiles.value.vaults.find((v) => v.id === vaultId) : undefined));
  const [name, setName] = useState(existing?.name ?? "");
  const [colour, setColour] = useState(() => (existing ? vaultColour(existing).id : newVaultColour()));
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const save = () => {
    if (name.trim() === "" || busy) return;
    setBusy(true);
    const vault = existing ? { ...existing, name: name.trim(), colour } : { id: "", name: name.trim(), colour };
    ProfileService.SaveVault(vault).then(
      (saved) => {
        onClose();
        if (!existing) selectVault(saved.id);
      },
      (err: unknown) => {
        setBusy(false);
        setProblem(errorText(err));
      },
    );
  };
  return (
    <Dialog
      title={existing ? texts.vaultDialogEdit(existing.name) : texts.vaultDialogNew}
      onClose={onClose}
      onSubmit={save}
      testId="vault-dialog"
      actions={
        <>
          <Button kind="ghost" onClick={onClose}>
            {texts.cancel}
          </Button>
          <Button kind="primary" type="submit" disabled={name.trim() === "" || busy} data-testid="vault-save">
            {existing ? texts.save : texts.create}
          </Button>
        </>
      }
    >
      <Field label={texts.vaultName}>
        <input type="text" data-autofocus data-testid="vault-name" maxLength={50} placeholder={texts.vaultNamePlaceholder} value={name} onChange={(ev) => setName(ev.target.value)} />
      </Field>
      <fieldset className="colour-choice">
        <legend className="field-label">{texts.vaultColour}</legend>
        <div className="swatches" role="radiogroup">
          {vaultColours.map((c) => (
            <label key={c.id} className="swatch" title={c.label} style={{ "--swatch": c.hex } as React.CSSProperties}>
              <input type="radio" name="colour" value={c.id} aria-label={c.label} checked={normalizeColour(colour) === c.id} onChange={() => setColour(c.id)} />
            </label>
          ))}
        </div>
      </fieldset>
      {problem && (
        <p className="error" role="alert">
          {problem}
        </p>
      )}
    </Dialog>
  );
}

export function DeleteVaultDialog({ vaultId, onClose }: { vaultId: string; onClose: () => void }) {
  const vault = useStore((s) => s.profiles.value.vaults.find((v) => v.id === vaultId));
  const hosts = useStore((s) => s.profiles.value.profiles.filter((p) => p.vaultId === vaultId).length);
  if (!vault) return null;
  return (
    <ConfirmDialog title={texts.deleteVaultTitle(vault.name)} confirmLabel={texts.deleteVaultButton} onClose={onClose} onConfirm={() => ProfileService.DeleteVault(vault.id)}>
      <p data-testid="delete-vault-message">{hosts > 0 ? texts.deleteVaultBody(countText(hosts, ...texts.hostWord)) : texts.deleteVaultEmptyBody}</p>
    </ConfirmDialog>
  );
}
