// Asks for the name of a new folder or file.

import { useState } from "react";
import { errorText } from "../app/errors";
import { Button, Dialog, Field } from "../ui";
import { validName } from "./cells";
import { fileTexts } from "./texts";

interface NameDialogProps {
  title: string;
  sep: string;
  /** Creates the item; a failure stays in the dialog. */
  onSubmit: (name: string) => Promise<void>;
  onClose: () => void;
}

export function NameDialog({ title, sep, onSubmit, onClose }: NameDialogProps) {
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const submit = () => {
    const trimmed = name.trim();
    if (!validName(trimmed, sep)) {
      setProblem(fileTexts.nameInvalid);
      return;
    }
    setBusy(true);
    setProblem(null);
    onSubmit(trimmed).then(onClose, (err: unknown) => {
      setBusy(false);
      setProblem(errorText(err));
    });
  };
  return (
    <Dialog
      title={title}
      onClose={onClose}
      onSubmit={submit}
      testId="name-dialog"
      actions={
        <>
          <Button kind="ghost" onClick={onClose}>
            {fileTexts.cancel}
          </Button>
          <Button kind="primary" type="submit" disabled={busy || name.trim() === ""} data-testid="name-dialog-submit">
            {fileTexts.create}
          </Button>
        </>
      }
    >
      <Field label={fileTexts.nameLabel}>
        <input data-autofocus data-testid="name-dialog-input" value={name} onChange={(ev) => setName(ev.target.value)} spellCheck={false} />
      </Field>
      {problem && (
        <p className="error" role="alert">
          {problem}
        </p>
      )}
    </Dialog>
  );
}
