// Creating or editing a snippet: a name and the commands, saved as typed.

import { useState, type KeyboardEvent } from "react";
import { SnippetService, type Snippet } from "../../bridge/generated";
import { errorText } from "../../core/errors";
import { Button, Dialog, Field } from "../../ui";
import { canSaveSnippet, snippetTexts as t } from "./snippets";

export function SnippetDialog({
  snippet,
  onSaved,
  onClose,
}: {
  /** The snippet to edit; none for a new one. */
  snippet: Snippet | null;
  onSaved: (saved: Snippet) => void;
  onClose: () => void;
}) {
  const [name, setName] = useState(snippet?.name ?? "");
  const [contents, setContents] = useState(snippet?.contents ?? "");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const ready = canSaveSnippet(name, contents) && !busy;

  const save = () => {
    if (!ready) return;
    setBusy(true);
    setProblem(null);
    SnippetService.Save({ id: snippet?.id ?? "", name: name.trim(), contents }).then(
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

  // Ctrl+Enter (Command+Enter) saves from anywhere in the dialog, the commands included.
  const onKeyDown = (ev: KeyboardEvent) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      save();
    }
  };

  return (
    <Dialog
      title={snippet ? t.dialogEdit(snippet.name) : t.dialogNew}
      onClose={onClose}
      onSubmit={save}
      testId="snippet-dialog"
      wide
      actions={
        <>
          <Button kind="ghost" onClick={onClose}>
            {t.cancel}
          </Button>
          <Button kind="primary" type="submit" disabled={!ready} data-testid="snippet-save">
            {t.save}
          </Button>
        </>
      }
    >
      <div className="dialog-stack" onKeyDown={onKeyDown}>
        <Field label={t.name}>
          <input
            className="field-input"
            type="text"
            maxLength={100}
            placeholder={t.namePlaceholder}
            value={name}
            data-autofocus
            data-testid="snippet-name"
            onChange={(ev) => setName(ev.target.value)}
          />
        </Field>
        <Field label={t.commands}>
          <textarea
            className="field-textarea"
            wrap="off"
            spellCheck={false}
            value={contents}
            data-testid="snippet-commands"
            onChange={(ev) => setContents(ev.target.value)}
          />
        </Field>
        {problem && (
          <p className="error" role="alert" data-testid="snippet-dialog-error">
            {problem}
          </p>
        )}
      </div>
    </Dialog>
  );
}
