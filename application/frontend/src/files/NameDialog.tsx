// Asks for the name of a new folder or file.

import { useState } from "react";
import { Field, FormDialog } from "../ui";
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
  const trimmed = name.trim();
  return (
    <FormDialog
      title={title}
      testId="name-dialog"
      submitLabel={fileTexts.create}
      submitTestId="name-dialog-submit"
      canSubmit={trimmed !== ""}
      onSubmit={() => (validName(trimmed, sep) ? onSubmit(trimmed) : fileTexts.nameInvalid)}
      onClose={onClose}
    >
      <Field label={fileTexts.nameLabel}>
        <input data-autofocus data-testid="name-dialog-input" value={name} onChange={(ev) => setName(ev.target.value)} spellCheck={false} />
      </Field>
    </FormDialog>
  );
}
