// The sidebar on the left of the main frame: the vault card, the navigation
// between the main views, the search box, the folder tree and the footer.

import { KeyRound, Server, ShieldCheck, SquareCode, type LucideIcon } from "lucide-react";
import { runCommand } from "../app/commands";
import { useStore, type ViewName } from "../app/store";
import { texts } from "../texts";
import "./sidebar.css";

const nav: { view: ViewName; label: string; icon: LucideIcon }[] = [
  { view: "hosts", label: texts.navHosts, icon: Server },
  { view: "keychain", label: texts.navKeychain, icon: KeyRound },
  { view: "knownhosts", label: texts.navKnownHosts, icon: ShieldCheck },
  { view: "snippets", label: texts.navSnippets, icon: SquareCode },
];

export function Sidebar({ width }: { width: number; windowWidth: number }) {
  const view = useStore((s) => s.view);
  const activeKey = useStore((s) => s.tabs.activeKey);
  return (
    <aside className="sidebar" style={{ width }} aria-label={texts.sidebarLabel}>
      <nav className="nav" aria-label={texts.navLabel}>
        {nav.map((n) => (
          <button
            key={n.view}
            type="button"
            className="nav-item"
            aria-current={activeKey === null && view === n.view ? "page" : undefined}
            data-testid={`nav-${n.view}`}
            onClick={() => runCommand(`view.${n.view}`)}
          >
            <n.icon size={16} strokeWidth={1.75} aria-hidden="true" />
            <span>{n.label}</span>
          </button>
        ))}
      </nav>
    </aside>
  );
}
