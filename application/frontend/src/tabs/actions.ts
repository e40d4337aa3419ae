// Opening, switching and closing terminal tabs through the store. Every
// connect path (a saved host, a typed address, a reopened tab) ends here.

import { SessionService } from "../bridge/generated";
import { sessionEnded } from "../core/sessions";
import { getState, setState, showFailure, type TabLayout } from "../core/store";
import { closeTab, connectOrigin, duplicateActiveTab, openTab, takeClosed, type Connectors, type TabOrigin } from "../core/tabs";

const connectors: Connectors = {
  quick: (text) => SessionService.QuickConnect(text),
  profile: (profileId) => SessionService.Connect(profileId),
};

function addTab(sessionId: string, origin: TabOrigin, layout: TabLayout = "terminal"): void {
  setState((s) => {
    const tabs = openTab(s.tabs, sessionId, origin);
    const layouts = layout === "terminal" ? s.layouts : { ...s.layouts, [tabs.activeKey!]: layout };
    return { tabs, layouts };
  });
}

/**
 * Connects a saved host and opens its tab. A host with a live tab already
 * brings that tab forward instead of connecting twice.
 */
export function connectHost(profileId: string, layout: TabLayout = "terminal"): Promise<void> {
  const { tabs, sessions } = getState();
  const live = tabs.tabs.find((t) => {
    if (t.origin.kind !== "profile" || t.origin.profileId !== profileId) return false;
    const state = sessions.get(t.sessionId)?.state;
    return state === "connecting" || state === "authenticating" || state === "connected";
  });
  if (live) {
    setState((s) => ({ tabs: { ...s.tabs, activeKey: live.key }, layouts: { ...s.layouts, [live.key]: layout } }));
    return Promise.resolve();
  }
  return SessionService.Connect(profileId).then(
    (sessionId) => addTab(sessionId, { kind: "profile", profileId }, layout),
    (err: unknown) => {
      showFailure(err);
    },
  );
}

/** Connects a typed address; rejects with the failure so the box that asked can show it. */
export function quickConnect(text: string): Promise<void> {
  return SessionService.QuickConnect(text).then((sessionId) => addTab(sessionId, { kind: "quick", text }));
}

export function activateTab(key: string | null): void {
  setState((s) => ({ tabs: { ...s.tabs, activeKey: key } }));
}

export function removeTab(key: string): void {
  const { state: next, disconnect } = closeTab(getState().tabs, key);
  if (next === getState().tabs) return;
  setState((s) => {
    const layouts = { ...s.layouts };
    delete layouts[key];
    return { tabs: next, layouts };
  });
  // The view closes its own terminal as it goes; the connection goes with its last tab.
  if (disconnect && !sessionEnded(getState().sessions.get(disconnect)?.state)) {
    SessionService.Disconnect(disconnect).catch(() => undefined);
  }
}

export function reopenTab(): void {
  const { state: next, origin } = takeClosed(getState().tabs);
  if (!origin) return;
  setState({ tabs: next });
  connectOrigin(origin, connectors).then((sessionId) => addTab(sessionId, origin), showFailure);
}

export function duplicateTab(): void {
  setState((s) => ({ tabs: duplicateActiveTab(s.tabs, (id) => s.sessions.get(id)?.state) }));
}

/** The next or previous tab, wrapping around; nothing without tabs. */
export function stepTab(step: number): void {
  const { tabs, activeKey } = getState().tabs;
  if (tabs.length === 0) return;
  const at = Math.max(0, tabs.findIndex((t) => t.key === activeKey));
  activateTab(tabs[(at + step + tabs.length) % tabs.length]!.key);
}

/** Tab number `n` (1-based); 9 is always the last tab. */
export function tabNumber(n: number): void {
  const { tabs } = getState().tabs;
  const tab = n === 9 ? tabs[tabs.length - 1] : tabs[n - 1];
  if (tab) activateTab(tab.key);
}

export function setActiveLayout(layout: TabLayout): void {
  const key = getState().tabs.activeKey;
  if (key) setState((s) => ({ layouts: { ...s.layouts, [key]: layout } }));
}
