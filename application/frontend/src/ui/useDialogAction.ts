// The action of a dialog's main button: while it runs the button waits; on
// success the dialog closes, and a failure stays in the dialog as its text.

import { useState } from "react";
import { errorText } from "../core/errors";

export function useDialogAction(onClose: () => void) {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const run = (action: Promise<unknown>) => {
    setBusy(true);
    setProblem(null);
    action.then(onClose, (err: unknown) => {
      setBusy(false);
      setProblem(errorText(err));
    });
  };
  return { busy, problem, setProblem, run };
}
