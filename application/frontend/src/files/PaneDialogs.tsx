// The pane's dialogs: the name of a new folder or file, and the question
// before a delete.

import { ConfirmDialog } from "../ui";
import { NameDialog } from "./NameDialog";
import { fileTexts } from "./texts";
import type { PaneActions } from "./usePaneActions";

export function PaneDialogs({ actions, sep }: { actions: PaneActions; sep: string }) {
  const { dialog, setDialog } = actions;
  if (dialog?.kind === "name") {
    return (
      <NameDialog
        title={dialog.what === "folder" ? fileTexts.newFolderTitle : fileTexts.newFileTitle}
        sep={sep}
        onSubmit={(name) => actions.create(dialog.what, name)}
        onClose={() => setDialog(null)}
      />
    );
  }
  if (dialog?.kind === "delete") {
    return (
      <ConfirmDialog
        title={dialog.title}
        confirmLabel={fileTexts.deleteButton}
        onConfirm={() => actions.deleteNames(dialog.names)}
        onClose={() => setDialog(null)}
      >
        <p data-testid="delete-message">{dialog.message}</p>
      </ConfirmDialog>
    );
  }
  return null;
}
