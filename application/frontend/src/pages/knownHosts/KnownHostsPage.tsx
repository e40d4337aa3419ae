// The known hosts page. Its content is still to come; until then it says so.

import { ShieldCheck } from "lucide-react";
import { EmptyState } from "../../ui";

export function KnownHostsPage() {
  return (
    <section className="page" aria-label="Known hosts">
      <header className="page-head">
        <h1>Known hosts</h1>
      </header>
      <EmptyState icon={ShieldCheck} title="Known hosts" testId="page-placeholder">
        This page is not built yet.
      </EmptyState>
    </section>
  );
}
