// What the main views show while the local data is locked: the sealed data
// files wait for their key, so the lists are not empty but unavailable.

import { Lock } from "lucide-react";
import { texts } from "../texts";
import { EmptyState } from "../ui";

export function LockedState() {
  return (
    <section className="page">
      <EmptyState icon={Lock} title={texts.lockedTitle} testId="locked-state">
        {texts.lockedBody}
      </EmptyState>
    </section>
  );
}
