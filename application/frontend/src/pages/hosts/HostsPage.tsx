// The hosts page: the saved hosts of the active vault.

import { Server } from "lucide-react";
import { EmptyState } from "../../ui";

export function HostsPage() {
  return (
    <section className="page" aria-label="Hosts">
      <header className="page-head">
        <h1>Hosts</h1>
      </header>
      <EmptyState icon={Server} title="Hosts" testId="page-placeholder" />
    </section>
  );
}
