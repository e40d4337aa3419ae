// The host dialog: creates or edits one saved host, with a check line that
// says what the host will do before it can be saved.

import { useMemo, useState } from "react";
import { FileKey } from "lucide-react";
import { KeychainService, ProfileService, type Profile } from "../../bridge/generated";
import { errorText } from "../../core/errors";
import { setState, useStore } from "../../core/store";
import { activateTab, connectHost } from "../../tabs/actions";
import { texts } from "../../texts";
import { Button, Dialog, Field } from "../../ui";
import { checkLine, parseAddress, resolveDraft, type AuthMethod, type HostDraft } from "./address";
import { useHostsData } from "./useHostsData";

const methods: { value: AuthMethod; label: string }[] = [
  { value: "password", label: texts.authPassword },
  { value: "keyfile", label: texts.authKeyFile },
  { value: "identity", label: texts.authIdentity },
  { value: "key", label: texts.authKey },
];

function draftOf(p: Profile | undefined): HostDraft {
  if (!p) return { address: "", port: "", user: "", auth: "password", identityId: "", keyId: "", keyPath: "" };
  return {
    address: p.host,
    port: p.port !== 22 ? String(p.port) : "",
    user: p.user,
    auth: (methods.some((m) => m.value === p.auth) ? p.auth : "") as HostDraft["auth"],
    identityId: p.identityId ?? "",
    keyId: p.keyId ?? "",
    keyPath: p.keyPath ?? "",
  };
}

export interface HostDialogProps {
  vaultId: string;
  profileId?: string;
  folderId?: string;
  onClose: () => void;
}

export function HostDialog({ vaultId, profileId, folderId, onClose }: HostDialogProps) {
  const { snapshot, tree, identities, keys } = useHostsData();
  const hostPasswords = useStore((s) => s.keychain.value.hostPasswords);
  const existing = profileId ? snapshot.profiles.find((p) => p.id === profileId) : undefined;
  const vault = snapshot.vaults.find((v) => v.id === (existing?.vaultId ?? vaultId));
  const [draft, setDraft] = useState<HostDraft>(() => draftOf(existing));
  const [name, setName] = useState(existing?.name ?? "");
  const [folder, setFolder] = useState(existing?.folderId ?? folderId ?? "");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  const set = (patch: Partial<HostDraft>) => setDraft((d) => ({ ...d, ...patch }));
  const typed = parseAddress(draft.address);
  const resolved = resolveDraft(draft, identities);
  const check = checkLine(draft, identities, keys);
  const vaultIdentities = useMemo(() => [...identities.values()].filter((i) => i.vaultId === vault?.id), [identities, vault]);
  const vaultKeys = useMemo(() => [...keys.values()].filter((k) => k.vaultId === vault?.id), [keys, vault]);
  const folders = useMemo(() => {
    const out: { id: string; name: string; depth: number }[] = [];
    const walk = (parent: string, depth: number) => {
      for (const f of [...tree.childrenOf(parent)].filter((f) => f.vaultId === vault?.id).sort((a, b) => a.name.localeCompare(b.name))) {
        out.push({ id: f.id, name: f.name, depth });
        walk(f.id, depth + 1);
      }
    };
    walk("", 0);
    return out;
  }, [tree, vault]);
  const userSupplied = typed.user !== "" || (draft.auth === "identity" && !!identities.get(draft.identityId)?.username);
  const subtitlePath = [vault?.name ?? "", ...tree.chain(folder).map((f) => f.name)].filter(Boolean).join(" / ");

  const save = (connectAfter: boolean) => {
    if (!check.ok || busy || !vault) return;
    const auth = draft.auth as AuthMethod;
    const record: Profile = {
      id: existing?.id ?? "",
      vaultId: vault.id,
      name: name.trim() || resolved.host,
      host: resolved.host,
      port: resolved.port,
      user: draft.user.trim() || typed.user,
      auth,
      identityId: auth === "identity" ? draft.identityId : undefined,
      keyId: auth === "key" ? draft.keyId : undefined,
      keyPath: auth === "keyfile" ? draft.keyPath.trim() : undefined,
      folderId: folder || undefined,
      os: existing?.os,
      lastConnected: existing?.lastConnected,
    };
    setBusy(true);
    setProblem(null);
    ProfileService.Save(record, auth === "password" ? password : "").then(
      (saved) => {
        onClose();
        // The hosts view shows the saved host selected.
        setState({ view: "hosts", folderId: saved.folderId ?? "", selectedHostId: saved.id });
        activateTab(null);
        if (connectAfter) void connectHost(saved.id);
      },
      (err: unknown) => {
        setBusy(false);
        setProblem(errorText(err));
      },
    );
  };

  const chooseFile = () => {
    KeychainService.ChooseKeyFile().then(
      (path) => {
        if (path) set({ keyPath: path });
      },
      (err: unknown) => setProblem(errorText(err)),
    );
  };

  return (
    <Dialog
      title={existing ? texts.hostDialogEdit(existing.name) : texts.hostDialogNew}
      subtitle={`${existing ? texts.hostDialogIn : texts.hostDialogAdding} ${subtitlePath}`}
      onClose={onClose}
      onSubmit={() => save(false)}
      testId="host-dialog"
      wide
      actions={
        <>
          <Button kind="ghost" onClick={onClose}>
            {texts.cancel}
          </Button>
          {!existing && (
            <Button disabled={!check.ok || busy} data-testid="host-save-connect" onClick={() => save(true)}>
              {texts.saveAndConnect}
            </Button>
          )}
          <Button kind="primary" type="submit" disabled={!check.ok || busy} data-testid="host-save">
            {texts.save}
          </Button>
        </>
      }
    >
      <div className="form-row">
        <Field label={texts.fieldAddress} className="grow">
          <input
            type="text"
            data-autofocus
            data-testid="host-address"
            autoComplete="off"
            spellCheck={false}
            placeholder={texts.fieldAddressPlaceholder}
            value={draft.address}
            onChange={(ev) => set({ address: ev.target.value })}
          />
        </Field>
        <Field label={texts.fieldPort} className="port-field">
          <input
            type="text"
            inputMode="numeric"
            data-testid="host-port"
            placeholder="22"
            disabled={typed.port !== null}
            value={typed.port !== null ? String(typed.port) : draft.port}
            onChange={(ev) => set({ port: ev.target.value.replace(/\D/g, "") })}
          />
        </Field>
      </div>
      {resolved.host !== "" && (
        <p className={`check-line${check.ok ? " ok" : ""}`} data-testid="host-check" role="status">
          {check.text}
        </p>
      )}
      <div className="form-row">
        <Field label={texts.fieldName} className="grow">
          <input
            type="text"
            data-testid="host-name"
            placeholder={texts.fieldNamePlaceholder(resolved.host || "the host")}
            value={name}
            onChange={(ev) => setName(ev.target.value)}
          />
        </Field>
        <Field label={texts.fieldFolder} className="grow">
          <select data-testid="host-folder" value={folder} onChange={(ev) => setFolder(ev.target.value)}>
            <option value="">{texts.topLevel}</option>
            {folders.map((f) => (
              <option key={f.id} value={f.id}>
                {"\u2003".repeat(f.depth) + f.name}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <Field
        label={texts.fieldUsername}
        marker={userSupplied ? texts.optional : texts.required}
        hint={texts.usernameHint(draft.auth === "identity")}
      >
        <input
          type="text"
          data-testid="host-user"
          autoComplete="off"
          spellCheck={false}
          value={draft.user}
          onChange={(ev) => set({ user: ev.target.value })}
        />
      </Field>
      <fieldset className="auth-methods">
        <legend className="field-label">{texts.signInWith}</legend>
        <div className="segmented segmented-text" role="radiogroup">
          {methods.map((m) => (
            <label key={m.value} className="seg-option" data-checked={draft.auth === m.value || undefined}>
              <input
                type="radio"
                name="auth"
                value={m.value}
                data-testid={`auth-${m.value}`}
                checked={draft.auth === m.value}
                onChange={() => set({ auth: m.value })}
              />
              {m.label}
            </label>
          ))}
        </div>
      </fieldset>
      {draft.auth === "password" && (
        <Field label={texts.authPassword} hint={texts.passwordHint}>
          <input
            type="password"
            data-testid="host-password"
            autoComplete="new-password"
            placeholder={existing && hostPasswords.includes(existing.id) ? texts.passwordSaved : ""}
            value={password}
            onChange={(ev) => setPassword(ev.target.value)}
          />
        </Field>
      )}
      {draft.auth === "keyfile" && (
        <Field label={texts.keyFileLabel} hint={texts.keyFileHint}>
          <span className="input-with-button">
            <input
              type="text"
              data-testid="host-keyfile"
              spellCheck={false}
              value={draft.keyPath}
              onChange={(ev) => set({ keyPath: ev.target.value })}
            />
            <Button icon={FileKey} onClick={chooseFile}>
              {texts.chooseFile}
            </Button>
          </span>
        </Field>
      )}
      {draft.auth === "identity" &&
        (vaultIdentities.length === 0 && !draft.identityId ? (
          <p className="field-hint">{texts.identityNone}</p>
        ) : (
          <Field label={texts.identityLabel}>
            <select data-testid="host-identity" value={draft.identityId} onChange={(ev) => set({ identityId: ev.target.value })}>
              <option value="">{texts.choose}</option>
              {draft.identityId && !identities.has(draft.identityId) && <option value={draft.identityId}>{texts.identityMissing}</option>}
              {vaultIdentities.map((i) => (
                <option key={i.id} value={i.id}>
                  {i.username ? `${i.name} (${i.username})` : i.name}
                </option>
              ))}
            </select>
          </Field>
        ))}
      {draft.auth === "key" &&
        (vaultKeys.length === 0 ? (
          <p className="field-hint">{texts.keyNone}</p>
        ) : (
          <Field label={texts.keyLabel}>
            <select data-testid="host-key" value={draft.keyId} onChange={(ev) => set({ keyId: ev.target.value })}>
              <option value="">{texts.choose}</option>
              {vaultKeys.map((k) => (
                <option key={k.id} value={k.id}>
                  {`${k.name} · ${k.type}${/ed25519/i.test(k.type) ? "" : ` ${k.bits}`} · ${k.fingerprint}`}
                </option>
              ))}
            </select>
          </Field>
        ))}
      {problem && (
        <p className="error" role="alert" data-testid="host-dialog-error">
          {problem}
        </p>
      )}
    </Dialog>
  );
}

