// A dialog around a small form with Cancel and one submitting button. The
// submit may refuse at once (a message to show) or run the action; while it
// runs the button waits, and its failure stays in the dialog.

import type { ReactNode } from "react";
import { texts } from "../texts";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { useDialogAction } from "./useDialogAction";

export interface FormDialogProps {
  title: string;
  testId: string;
  submitLabel: string;
  submitTestId?: string;
  /** Whether the button may be pressed (a required field is filled). */
  canSubmit: boolean;
  /** The action, or the text of why the form can't be sent as it is. */
  onSubmit: () => Promise<unknown> | string;
  onClose: () => void;
  children: ReactNode;
}

export function FormDialog({ title, testId, submitLabel, submitTestId, canSubmit, onSubmit, onClose, children }: FormDialogProps) {
  const { busy, problem, setProblem, run } = useDialogAction(onClose);
  const submit = () => {
    if (!canSubmit || busy) return;
    const action = onSubmit();
    if (typeof action === "string") setProblem(action);
    else run(action);
  };
  return (
    <Dialog
      title={title}
      onClose={onClose}
      onSubmit={submit}
      testId={testId}
      actions={
        <>
          <Button kind="ghost" onClick={onClose}>
            {texts.cancel}
          </Button>
          <Button kind="primary" type="submit" disabled={!canSubmit || busy} data-testid={submitTestId}>
            {submitLabel}
          </Button>
        </>
      }
    >
      {children}
      {problem && (
        <p className="error" role="alert">
          {problem}
        </p>
      )}
    </Dialog>
  );
}
