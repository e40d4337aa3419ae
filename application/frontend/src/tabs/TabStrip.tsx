// The strip of terminal tabs in the title bar. The first entry is the main
// view itself; it is the active one while no terminal tab is.

import { House, X } from "lucide-react";
import { shownState, stateBadge, tabStateLabel } from "../core/sessions";
import { useStore } from "../core/store";
import { texts } from "../texts";
import { activateTab, removeTab } from "./actions";

export function TabStrip({ showHome }: { showHome: boolean }) {
  const { tabs, activeKey } = useStore((s) => s.tabs);
  const sessions = useStore((s) => s.sessions);
  const profiles = useStore((s) => s.profiles.value.profiles);
  return (
    <nav className="tab-strip" role="tablist" aria-label={texts.tabsLabel}>
      {showHome && (
        <button
          type="button"
          role="tab"
          className="tab tab-home"
          aria-selected={activeKey === null}
          aria-label={texts.homeTab}
          title={texts.homeTab}
          data-testid="tab-home"
          onClick={() => activateTab(null)}
        >
          <House size={15} aria-hidden="true" />
        </button>
      )}
      {tabs.map((tab) => {
        const info = sessions.get(tab.sessionId);
        const state = info?.state ?? "";
        const shown = shownState(info);
        const label = tabStateLabel(shown);
        // A saved host's tab is named after the host; a typed address after its target.
        const origin = tab.origin;
        const name = origin.kind === "profile" ? profiles.find((p) => p.id === origin.profileId)?.name : undefined;
        return (
          <div key={tab.key} className="tab" data-active={tab.key === activeKey}>
            <button
              type="button"
              role="tab"
              aria-selected={tab.key === activeKey}
              className="tab-button"
              data-testid="tab"
              data-session-id={tab.sessionId}
              data-state={state}
              title={info?.target}
              onClick={() => activateTab(tab.key)}
              onAuxClick={(ev) => ev.button === 1 && removeTab(tab.key)}
            >
              <span className={`badge badge-${stateBadge(shown)}`} aria-hidden="true" />
              <span className="tab-target">{name ?? info?.target ?? "…"}</span>
              {label && (
                <span className="tab-state" data-testid="tab-state">
                  {label}
                </span>
              )}
            </button>
            <button
              type="button"
              className="tab-close"
              aria-label={texts.closeTab}
              title={texts.closeTab}
              data-testid="tab-close"
              onClick={() => removeTab(tab.key)}
            >
              <X size={14} aria-hidden="true" />
            </button>
          </div>
        );
      })}
    </nav>
  );
}
