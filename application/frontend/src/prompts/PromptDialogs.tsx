// The program's questions as dialogs: sign-in questions, host keys and file
// conflicts. A dialog answers through PromptService.Respond, is dismissed
// through PromptService.Cancel, and disappears on "prompt:closed" (for
// instance when the connection attempt ends while it is open).

import { useEffect, useId, useState, type FormEvent, type ReactNode } from "react";
import { PromptService, on, type Answer, type HostKeyResult, type PromptKind, type PromptRequest } from "../bridge/generated";
import { errorText } from "../core/errors";
import { texts } from "../texts";
import "./prompts.css";
import {
  answer,
  confirmMatches,
  fileExistsAnswer,
  passwordAnswer,
  readPromptRequest,
  withPrompt,
  withoutPrompt,
  type FileExistsChoice,
  type PasswordMode,
} from "./answers";

/** Shows the open prompts one at a time, oldest first. */
export function PromptHost() {
  const [open, setOpen] = useState<PromptRequest[]>([]);

  useEffect(() => {
    const offRequest = on("prompt:request", (payload) => {
      const req = readPromptRequest(payload);
      if (req) setOpen((list) => withPrompt(list, req));
    });
    const offClosed = on("prompt:closed", (payload) => {
      const id = (payload as { id?: unknown } | null)?.id;
      if (typeof id === "string") setOpen((list) => withoutPrompt(list, id));
    });
    return () => {
      offRequest();
      offClosed();
    };
  }, []);

  const current = open[0];
  if (!current) return null;
  return (
    <PromptDialog
      key={current.id}
      request={current}
      onDone={() => setOpen((list) => withoutPrompt(list, current.id))}
    />
  );
}

interface DialogProps {
  request: PromptRequest;
  onDone: () => void;
}

function PromptDialog({ request, onDone }: DialogProps) {
  const titleId = useId();
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  const respond = (reply: Answer) => {
    setBusy(true);
    setProblem(null);
    PromptService.Respond(request.id, reply).then(onDone, (err: unknown) => {
      setBusy(false);
      setProblem(errorText(err));
    });
  };

  // Dismissing always closes the dialog here; a prompt the program already dropped has nothing to cancel.
  const dismiss = () => {
    PromptService.Cancel(request.id).catch(() => undefined);
    onDone();
  };

  const Body = bodies[request.kind] ?? FieldsBody;
  return (
    <div className="dialog-backdrop">
      <div
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-testid="prompt-dialog"
        data-kind={request.kind}
        data-prompt-id={request.id}
        onKeyDown={(ev) => {
          if (ev.key === "Escape" && !busy) {
            ev.preventDefault();
            dismiss();
          }
        }}
      >
        <h2 id={titleId}>{request.title}</h2>
        {request.target && request.kind !== "file-exists" && (
          <p className="dialog-target">{texts.promptFor(request.target)}</p>
        )}
        {request.message && <p className="dialog-message">{request.message}</p>}
        <Body request={request} busy={busy} respond={respond} dismiss={dismiss} />
        {problem && (
          <p className="error" role="alert" data-testid="prompt-error">
            {problem}
          </p>
        )}
      </div>
    </div>
  );
}

interface BodyProps {
  request: PromptRequest;
  busy: boolean;
  respond: (reply: Answer) => void;
  dismiss: () => void;
}

const bodies: Partial<Record<PromptKind, (props: BodyProps) => ReactNode>> = {
  password: PasswordBody,
  "hostkey-unknown": UnknownHostKeyBody,
  "hostkey-changed": ChangedHostKeyBody,
  "file-exists": FileExistsBody,
  "run-program": RunProgramBody,
};

function Actions({ children }: { children: ReactNode }) {
  return <div className="dialog-actions">{children}</div>;
}

function CancelButton({ busy, dismiss }: Pick<BodyProps, "busy" | "dismiss">) {
  return (
    <button type="button" data-testid="prompt-cancel" disabled={busy} onClick={dismiss}>
      {texts.promptCancel}
    </button>
  );
}

/** Before a downloaded program or script runs: "Cancel" is the default, only "Open anyway" agrees. */
function RunProgramBody({ busy, respond, dismiss }: BodyProps) {
  return (
    <Actions>
      <button type="button" autoFocus data-testid="prompt-cancel" disabled={busy} onClick={dismiss}>
        {texts.promptCancel}
      </button>
      <button type="button" data-testid="prompt-choice-open" disabled={busy} onClick={() => respond(answer([], "open"))}>
        {texts.promptOpenAnyway}
      </button>
    </Actions>
  );
}

/** Username, passphrase, keyboard-interactive and any other question made of fields. */
function FieldsBody({ request, busy, respond, dismiss }: BodyProps) {
  const fields = request.fields ?? [];
  const [values, setValues] = useState<string[]>(() => fields.map(() => ""));
  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    respond(answer(values));
  };
  return (
    <form onSubmit={submit}>
      {fields.map((field, i) => (
        <label key={i} className="dialog-field">
          <span>{field.label}</span>
          <input
            type={field.secret ? "password" : "text"}
            autoComplete="off"
            autoFocus={i === 0}
            data-testid={`prompt-field-${i}`}
            value={values[i] ?? ""}
            onChange={(ev) => {
              const next = [...values];
              next[i] = ev.target.value;
              setValues(next);
            }}
          />
        </label>
      ))}
      <Actions>
        <button type="submit" data-testid="prompt-ok" disabled={busy}>
          {texts.promptOk}
        </button>
        <CancelButton busy={busy} dismiss={dismiss} />
      </Actions>
    </form>
  );
}

/** The password question also lets the user sign in with a pasted key or a key file instead. */
function PasswordBody({ request, busy, respond, dismiss }: BodyProps) {
  const [mode, setMode] = useState<PasswordMode>("password");
  const [value, setValue] = useState("");
  const passwordLabel = request.fields?.[0]?.label ?? texts.promptUsePassword;
  const modes: [PasswordMode, string][] = [
    ["password", texts.promptUsePassword],
    ["keypaste", texts.promptUseKeyPaste],
    ["keyfile", texts.promptUseKeyFile],
  ];
  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    respond(passwordAnswer(mode, value));
  };
  return (
    <form onSubmit={submit}>
      <fieldset className="dialog-modes">
        {modes.map(([m, label]) => (
          <label key={m}>
            <input
              type="radio"
              name="password-mode"
              data-testid={`prompt-mode-${m}`}
              checked={mode === m}
              onChange={() => {
                setMode(m);
                setValue("");
              }}
            />
            {label}
          </label>
        ))}
      </fieldset>
      <label className="dialog-field">
        {mode === "password" && (
          <>
            <span>{passwordLabel}</span>
            <input
              type="password"
              autoComplete="off"
              autoFocus
              data-testid="prompt-field-0"
              value={value}
              onChange={(ev) => setValue(ev.target.value)}
            />
          </>
        )}
        {mode === "keypaste" && (
          <>
            <span>{texts.promptKeyPasteLabel}</span>
            <textarea
              rows={6}
              spellCheck={false}
              autoFocus
              data-testid="prompt-field-0"
              value={value}
              onChange={(ev) => setValue(ev.target.value)}
            />
          </>
        )}
        {mode === "keyfile" && (
          <>
            <span>{texts.promptKeyFileLabel}</span>
            <input
              type="text"
              autoComplete="off"
              autoFocus
              data-testid="prompt-field-0"
              value={value}
              onChange={(ev) => setValue(ev.target.value)}
            />
          </>
        )}
      </label>
      <Actions>
        <button type="submit" data-testid="prompt-ok" disabled={busy}>
          {texts.promptOk}
        </button>
        <CancelButton busy={busy} dismiss={dismiss} />
      </Actions>
    </form>
  );
}

function HostKeyDetails({ hostKey, showKnown }: { hostKey: HostKeyResult | undefined; showKnown: boolean }) {
  if (!hostKey) return null;
  return (
    <dl className="dialog-details" data-testid="prompt-hostkey">
      <dt>{texts.promptHost}</dt>
      <dd>{hostKey.host}</dd>
      <dt>{texts.promptKeyType}</dt>
      <dd>{hostKey.keyType}</dd>
      <dt>{texts.promptFingerprint}</dt>
      <dd className="mono" data-testid="prompt-fingerprint">
        {hostKey.fingerprint}
      </dd>
      {showKnown && hostKey.known && hostKey.known.length > 0 && (
        <>
          <dt>{texts.promptKnownKeys}</dt>
          <dd>
            <ul>
              {hostKey.known.map((k, i) => (
                <li key={i} className="mono">
                  {texts.promptKnownKey(k.type, k.fingerprint, k.line)}
                </li>
              ))}
            </ul>
          </dd>
        </>
      )}
    </dl>
  );
}

function UnknownHostKeyBody({ request, busy, respond, dismiss }: BodyProps) {
  return (
    <>
      <HostKeyDetails hostKey={request.hostKey} showKnown={false} />
      <Actions>
        <button type="button" data-testid="prompt-choice-save" disabled={busy} onClick={() => respond(answer([], "save"))}>
          {texts.promptSave}
        </button>
        <button type="button" data-testid="prompt-choice-once" disabled={busy} onClick={() => respond(answer([], "once"))}>
          {texts.promptOnce}
        </button>
        <CancelButton busy={busy} dismiss={dismiss} />
      </Actions>
    </>
  );
}

/** A changed key is accepted only after the user types the confirm text. */
function ChangedHostKeyBody({ request, busy, respond, dismiss }: BodyProps) {
  const [typed, setTyped] = useState("");
  const confirmed = confirmMatches(typed, request.confirm);
  return (
    <>
      <HostKeyDetails hostKey={request.hostKey} showKnown />
      {request.confirm && (
        <label className="dialog-field">
          <span>{texts.promptConfirm(request.confirm)}</span>
          <input
            type="text"
            autoComplete="off"
            spellCheck={false}
            autoFocus
            data-testid="prompt-confirm"
            value={typed}
            onChange={(ev) => setTyped(ev.target.value)}
          />
        </label>
      )}
      <Actions>
        <button
          type="button"
          data-testid="prompt-choice-once"
          disabled={busy || !confirmed}
          onClick={() => respond(answer([], "once"))}
        >
          {texts.promptOnce}
        </button>
        <button
          type="button"
          data-testid="prompt-choice-replace"
          disabled={busy || !confirmed}
          onClick={() => respond(answer([], "replace"))}
        >
          {texts.promptReplace}
        </button>
        <CancelButton busy={busy} dismiss={dismiss} />
      </Actions>
    </>
  );
}

function FileExistsBody({ request, busy, respond }: BodyProps) {
  const conflict = request.fileExists;
  const [newName, setNewName] = useState(conflict?.source.name ?? "");
  const [always, setAlways] = useState(false);
  const choose = (choice: FileExistsChoice) => respond(fileExistsAnswer(choice, newName, always));
  const buttons: [FileExistsChoice, string][] = [
    ["overwrite", texts.promptOverwrite],
    ["resume", texts.promptResume],
    ["skip", texts.promptSkip],
    ["cancel", texts.promptStopTransfer],
  ];
  return (
    <>
      {conflict && (
        <dl className="dialog-details">
          <dt>{texts.promptFileSource}</dt>
          <dd>
            {conflict.source.name} — {texts.promptFileDetails(conflict.source.size, conflict.source.modTime)}
          </dd>
          <dt>{texts.promptFileTarget}</dt>
          <dd>
            {conflict.target.name} — {texts.promptFileDetails(conflict.target.size, conflict.target.modTime)}
          </dd>
        </dl>
      )}
      <form
        className="dialog-rename"
        onSubmit={(ev) => {
          ev.preventDefault();
          choose("rename");
        }}
      >
        <label className="dialog-field">
          <span>{texts.promptNewName}</span>
          <input type="text" data-testid="prompt-new-name" value={newName} onChange={(ev) => setNewName(ev.target.value)} />
        </label>
        <button type="submit" data-testid="prompt-choice-rename" disabled={busy || newName.trim() === ""}>
          {texts.promptRename}
        </button>
      </form>
      <label className="dialog-check">
        <input type="checkbox" data-testid="prompt-always" checked={always} onChange={(ev) => setAlways(ev.target.checked)} />
        {texts.promptAlways}
      </label>
      <Actions>
        {buttons.map(([choice, label]) => (
          <button key={choice} type="button" data-testid={`prompt-choice-${choice}`} disabled={busy} onClick={() => choose(choice)}>
            {label}
          </button>
        ))}
      </Actions>
    </>
  );
}
