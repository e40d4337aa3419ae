// The keychain page. Its content is still to come; until then it says so.

import { KeyRound } from "lucide-react";
import { EmptyState } from "../../ui";

export function KeychainPage() {
  return (
    <section className="page" aria-label="Keychain">
      <header className="page-head">
        <h1>Keychain</h1>
      </header>
      <EmptyState icon={KeyRound} title="Keychain" testId="page-placeholder">
        This page is not built yet.
      </EmptyState>
    </section>
  );
}
