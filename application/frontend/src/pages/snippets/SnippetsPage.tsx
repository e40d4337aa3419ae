// The snippets page. Its content is still to come; until then it says so.

import { SquareCode } from "lucide-react";
import { EmptyState } from "../../ui";

export function SnippetsPage() {
  return (
    <section className="page" aria-label="Snippets">
      <header className="page-head">
        <h1>Snippets</h1>
      </header>
      <EmptyState icon={SquareCode} title="Snippets" testId="page-placeholder">
        This page is not built yet.
      </EmptyState>
    </section>
  );
}
