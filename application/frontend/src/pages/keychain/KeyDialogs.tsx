// Dialogs that add or rename keys: generate, import (pasted or from a file,
// asking for the passphrase when the key is protected), and rename.

import { FolderOpen } from "lucide-react";
import { useState, type ReactNode } from "react";
import { KeychainService, type Key, type KeyInput } from "../../bridge/generated";
import { errorText } from "../../core/errors";
import { Button, Dialog, Field } from "../../ui";
import { keychainTexts as t } from "./texts";

/** A key dialog's call: its failure stays in the dialog; a protected key opens the passphrase field. */
function useKeySave(onSaved: (key: Key) => void, onClose: () => void) {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [needsPassphrase, setNeedsPassphrase] = useState(false);
  const save = (input: KeyInput) => {
    setBusy(true);
    setProblem(null);
    KeychainService.SaveKey(input).then(
      (key) => {
        onSaved(key);
        onClose();
      },
      (err: unknown) => {
        setBusy(false);
        const code = (err as { code?: unknown } | null)?.code;
        if (code === "passphrase_required" || code === "wrong_passphrase") setNeedsPassphrase(true);
        setProblem(errorText(err));
      },
    );
  };
  return { busy, problem, needsPassphrase, save };
}

function Problem({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p className="error" role="alert" data-testid="key-dialog-error">
      {text}
    </p>
  );
}

function KeyDialogFrame({
  title,
  submitLabel,
  canSubmit,
  onSubmit,
  onClose,
  children,
  testId,
}: {
  title: string;
  submitLabel: string;
  canSubmit: boolean;
  onSubmit: () => void;
  onClose: () => void;
  children: ReactNode;
  testId: string;
}) {
  return (
    <Dialog
      title={title}
      onClose={onClose}
      onSubmit={() => canSubmit && onSubmit()}
      testId={testId}
      wide
      actions={
        <>
          <Button kind="ghost" onClick={onClose}>
            {t.cancel}
          </Button>
          <Button kind="primary" type="submit" disabled={!canSubmit} data-testid="key-dialog-submit">
            {submitLabel}
          </Button>
        </>
      }
    >
      <div className="dialog-stack">{children}</div>
    </Dialog>
  );
}

function NameAndComment({
  name,
  comment,
  setName,
  setComment,
  nameRequired = false,
}: {
  name: string;
  comment: string;
  setName: (v: string) => void;
  setComment: (v: string) => void;
  /** A new key takes a name from its file or type; a renamed one needs one. */
  nameRequired?: boolean;
}) {
  return (
    <>
      <Field label={t.name} marker={nameRequired ? undefined : t.optional}>
        <input
          className="field-input"
          maxLength={100}
          placeholder={t.namePlaceholderKey}
          value={name}
          data-testid="key-name"
          onChange={(ev) => setName(ev.target.value)}
        />
      </Field>
      <Field label={t.comment} marker={t.optional}>
        <input className="field-input" value={comment} data-testid="key-comment" onChange={(ev) => setComment(ev.target.value)} />
      </Field>
    </>
  );
}

const KEY_TYPES = ["ed25519", "rsa", "ecdsa"] as const;

export function GenerateKeyDialog({ vaultId, onSaved, onClose }: { vaultId: string; onSaved: (k: Key) => void; onClose: () => void }) {
  const [type, setType] = useState<(typeof KEY_TYPES)[number]>("ed25519");
  const [name, setName] = useState("");
  const [comment, setComment] = useState("");
  const { busy, problem, save } = useKeySave(onSaved, onClose);
  return (
    <KeyDialogFrame
      title={t.generateTitle}
      submitLabel={t.generate}
      canSubmit={!busy}
      onClose={onClose}
      testId="generate-key-dialog"
      onSubmit={() => save({ id: "", vaultId, name: name.trim(), comment, action: "generate", type })}
    >
      <Field label={t.keyType} hint={t.typeHints[type]}>
        <span className="choice-group" role="radiogroup" aria-label={t.keyType}>
          {KEY_TYPES.map((k) => (
            <button key={k} type="button" role="radio" aria-checked={type === k} data-testid={`key-type-${k}`} onClick={() => setType(k)}>
              {k.toUpperCase()}
            </button>
          ))}
        </span>
      </Field>
      <NameAndComment name={name} comment={comment} setName={setName} setComment={setComment} />
      <Problem text={problem} />
    </KeyDialogFrame>
  );
}

export function ImportKeyDialog({ vaultId, onSaved, onClose }: { vaultId: string; onSaved: (k: Key) => void; onClose: () => void }) {
  const [source, setSource] = useState<"paste" | "file">("paste");
  const [privateKey, setPrivateKey] = useState("");
  const [keyPath, setKeyPath] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [name, setName] = useState("");
  const [comment, setComment] = useState("");
  const [pickProblem, setPickProblem] = useState<string | null>(null);
  const { busy, problem, needsPassphrase, save } = useKeySave(onSaved, onClose);
  const hasSource = source === "paste" ? privateKey.trim() !== "" : keyPath.trim() !== "";

  const browse = () => {
    setPickProblem(null);
    KeychainService.ChooseKeyFile().then(
      (path) => {
        if (path) setKeyPath(path);
      },
      (err: unknown) => setPickProblem(errorText(err)),
    );
  };

  return (
    <KeyDialogFrame
      title={t.importTitle}
      submitLabel={t.import}
      canSubmit={hasSource && !busy}
      onClose={onClose}
      testId="import-key-dialog"
      onSubmit={() =>
        save({
          id: "",
          vaultId,
          name: name.trim(),
          comment,
          action: source,
          ...(source === "paste" ? { privateKey } : { keyPath: keyPath.trim() }),
          passphrase,
        })
      }
    >
      <span className="choice-group" role="radiogroup" aria-label={t.importTitle}>
        {(["paste", "file"] as const).map((s) => (
          <button key={s} type="button" role="radio" aria-checked={source === s} data-testid={`import-${s}`} onClick={() => setSource(s)}>
            {s === "paste" ? t.fromPaste : t.fromFile}
          </button>
        ))}
      </span>
      {source === "paste" ? (
        <Field label={t.privateKey}>
          <textarea
            className="field-textarea"
            wrap="off"
            spellCheck={false}
            placeholder={t.privateKeyPlaceholder}
            value={privateKey}
            data-testid="import-private-key"
            onChange={(ev) => setPrivateKey(ev.target.value)}
          />
        </Field>
      ) : (
        <Field label={t.keyFile}>
          <span className="list-page-actions">
            <input
              className="field-input"
              style={{ flex: 1 }}
              spellCheck={false}
              placeholder={t.keyFilePlaceholder}
              value={keyPath}
              data-testid="import-key-path"
              onChange={(ev) => setKeyPath(ev.target.value)}
            />
            <Button icon={FolderOpen} onClick={browse}>
              {t.browse}
            </Button>
          </span>
        </Field>
      )}
      {needsPassphrase && (
        <Field label={t.passphrase} hint={t.passphraseHint}>
          <input
            className="field-input"
            type="password"
            autoComplete="off"
            value={passphrase}
            data-testid="import-passphrase"
            autoFocus
            onChange={(ev) => setPassphrase(ev.target.value)}
          />
        </Field>
      )}
      <NameAndComment name={name} comment={comment} setName={setName} setComment={setComment} />
      <Problem text={problem ?? pickProblem} />
    </KeyDialogFrame>
  );
}

export function RenameKeyDialog({ keyItem, onSaved, onClose }: { keyItem: Key; onSaved: (k: Key) => void; onClose: () => void }) {
  const [name, setName] = useState(keyItem.name);
  const [comment, setComment] = useState(keyItem.comment ?? "");
  const { busy, problem, save } = useKeySave(onSaved, onClose);
  return (
    <KeyDialogFrame
      title={t.renameTitle(keyItem.name)}
      submitLabel={t.save}
      canSubmit={name.trim() !== "" && !busy}
      onClose={onClose}
      testId="rename-key-dialog"
      onSubmit={() => save({ id: keyItem.id, vaultId: keyItem.vaultId, name: name.trim(), comment, action: "" })}
    >
      <NameAndComment name={name} comment={comment} setName={setName} setComment={setComment} nameRequired />
      <Problem text={problem} />
    </KeyDialogFrame>
  );
}
