// Creating or editing an identity: a username with a password, a key, or both.

import { useState } from "react";
import { KeychainService, type Identity, type Key } from "../../bridge/generated";
import { errorText } from "../../core/errors";
import { Button, Dialog, Field } from "../../ui";
import { keychainTexts as t } from "./texts";

export function IdentityDialog({
  identity,
  vaultId,
  keys,
  onSaved,
  onClose,
}: {
  /** The identity to edit; none for a new one. */
  identity: Identity | null;
  vaultId: string;
  /** The keys of the identity's vault. */
  keys: readonly Key[];
  onSaved: (saved: Identity) => void;
  onClose: () => void;
}) {
  const [name, setName] = useState(identity?.name ?? "");
  const [username, setUsername] = useState(identity?.username ?? "");
  const [password, setPassword] = useState("");
  const [clearPassword, setClearPassword] = useState(false);
  const [keyId, setKeyId] = useState(identity?.keyId ?? "");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  const save = () => {
    if (busy || username.trim() === "") return;
    const before = identity?.keyId ?? "";
    const keyAction = keyId === before ? "" : keyId ? "select" : "remove";
    setBusy(true);
    setProblem(null);
    KeychainService.Save({
      id: identity?.id ?? "",
      vaultId: identity?.vaultId ?? vaultId,
      name: name.trim(),
      username: username.trim(),
      password,
      clearPassword: clearPassword && password === "",
      keyAction,
      keyId,
    }).then(
      (saved) => {
        onSaved(saved);
        onClose();
      },
      (err: unknown) => {
        setBusy(false);
        setProblem(errorText(err));
      },
    );
  };

  return (
    <Dialog
      title={identity ? t.editIdentityTitle(identity.name) : t.newIdentityTitle}
      onClose={onClose}
      onSubmit={save}
      testId="identity-dialog"
      actions={
        <>
          <Button kind="ghost" onClick={onClose}>
            {t.cancel}
          </Button>
          <Button kind="primary" type="submit" disabled={busy || username.trim() === ""} data-testid="identity-save">
            {t.saveIdentity}
          </Button>
        </>
      }
    >
      <div className="dialog-stack">
        <Field label={t.name} marker={t.optional}>
          <input
            className="field-input"
            maxLength={100}
            placeholder={t.namePlaceholderIdentity}
            value={name}
            data-autofocus
            data-testid="identity-name"
            onChange={(ev) => setName(ev.target.value)}
          />
        </Field>
        <Field label={t.username}>
          <input
            className="field-input"
            autoComplete="off"
            spellCheck={false}
            value={username}
            data-testid="identity-username"
            onChange={(ev) => setUsername(ev.target.value)}
          />
        </Field>
        <Field label={t.identityPassword} hint={identity?.hasPassword ? t.passwordKept : undefined}>
          <input
            className="field-input"
            type="password"
            autoComplete="new-password"
            value={password}
            disabled={clearPassword}
            data-testid="identity-password"
            onChange={(ev) => setPassword(ev.target.value)}
          />
        </Field>
        {identity?.hasPassword && (
          <label className="checkbox-line">
            <input type="checkbox" checked={clearPassword} onChange={(ev) => setClearPassword(ev.target.checked)} />
            {t.clearPassword}
          </label>
        )}
        <Field label={t.sshKey}>
          <select className="field-select" value={keyId} data-testid="identity-key" onChange={(ev) => setKeyId(ev.target.value)}>
            <option value="">{t.noKey}</option>
            {keys.map((k) => (
              <option key={k.id} value={k.id}>
                {k.name}
              </option>
            ))}
          </select>
        </Field>
        {problem && (
          <p className="error" role="alert" data-testid="identity-dialog-error">
            {problem}
          </p>
        )}
      </div>
    </Dialog>
  );
}
