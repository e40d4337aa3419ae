// A question before something that cannot be undone: the title asks, the body
// says what really happens, and the confirming button names the action.

import type { ReactNode } from "react";
import { texts } from "../texts";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { useDialogAction } from "./useDialogAction";

export interface ConfirmDialogProps {
  title: string;
  children: ReactNode;
  confirmLabel: string;
  /** The action; its failure stays in the dialog. */
  onConfirm: () => Promise<unknown>;
  onClose: () => void;
}

export function ConfirmDialog({ title, children, confirmLabel, onConfirm, onClose }: ConfirmDialogProps) {
  const { busy, problem, run } = useDialogAction(onClose);
  const confirm = () => run(onConfirm());
  return (
    <Dialog
      title={title}
      onClose={onClose}
      testId="confirm-dialog"
      actions={
        <>
          {/* Cancel has the focus: Enter alone must not delete anything. */}
          <Button kind="ghost" onClick={onClose} data-autofocus>
            {texts.cancel}
          </Button>
          <Button kind="danger" disabled={busy} data-testid="confirm-button" onClick={confirm}>
            {confirmLabel}
          </Button>
        </>
      }
    >
      {children}
      {problem && (
        <p className="error" role="alert" data-testid="confirm-error">
          {problem}
        </p>
      )}
    </Dialog>
  );
}
