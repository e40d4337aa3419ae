// The page's terminal tabs, kept apart from sessions: a session may show in
// several tabs (each with its own terminal), and a closed tab remembers how
// to connect again. Every operation returns a new state and never mutates.

import { texts } from "../texts";

/** How a tab's session was connected, so that a closed tab can connect again. */
export type TabOrigin =
  | { kind: "quick"; text: string } // the quick-connect text
  | { kind: "profile"; profileId: string }; // a saved host

export interface Tab {
  /** Stable key of the tab, unique in the page. */
  key: string;
  sessionId: string;
  origin: TabOrigin;
}

export interface TabState {
  tabs: readonly Tab[];
  activeKey: string | null;
  /** Closed tabs' origins, the most recent last. */
  closed: readonly TabOrigin[];
  /** Counter for the next tab key. */
  nextKey: number;
}

/** How many closed tabs `tab.reopen` can bring back. */
export const CLOSED_TABS_KEPT = 10;

export const emptyTabs: TabState = { tabs: [], activeKey: null, closed: [], nextKey: 1 };

function withNewTab(state: TabState, sessionId: string, origin: TabOrigin, at: number): TabState {
  const tab: Tab = { key: `tab-${state.nextKey}`, sessionId, origin };
  const tabs = [...state.tabs.slice(0, at), tab, ...state.tabs.slice(at)];
  return { ...state, tabs, activeKey: tab.key, nextKey: state.nextKey + 1 };
}

/** A new tab for a freshly connected session, at the end of the strip, made active. */
export function openTab(state: TabState, sessionId: string, origin: TabOrigin): TabState {
  return withNewTab(state, sessionId, origin, state.tabs.length);
}

export function activeTab(state: TabState): Tab | undefined {
  return state.tabs.find((t) => t.key === state.activeKey);
}

/**
 * A second tab on the active tab's session, right after it, made active; the
 * state is unchanged unless that session is "connected".
 */
export function duplicateActiveTab(state: TabState, sessionState: (sessionId: string) => string | undefined): TabState {
  const source = activeTab(state);
  if (!source || sessionState(source.sessionId) !== "connected") return state;
  return withNewTab(state, source.sessionId, source.origin, state.tabs.indexOf(source) + 1);
}

export interface ClosedTab {
  state: TabState;
  /** The session to disconnect: set only when the closed tab was its last tab. */
  disconnect: string | null;
}

/**
 * Closes a tab: its neighbour (the next one, else the previous one) becomes
 * active if it was active, and its origin goes on the closed stack.
 */
export function closeTab(state: TabState, key: string): ClosedTab {
  const at = state.tabs.findIndex((t) => t.key === key);
  if (at < 0) return { state, disconnect: null };
  const tab = state.tabs[at]!;
  const tabs = state.tabs.filter((t) => t !== tab);
  const activeKey = state.activeKey === key ? (tabs[Math.min(at, tabs.length - 1)]?.key ?? null) : state.activeKey;
  const closed = [...state.closed, tab.origin].slice(-CLOSED_TABS_KEPT);
  const lastOfSession = !tabs.some((t) => t.sessionId === tab.sessionId);
  return { state: { ...state, tabs, activeKey, closed }, disconnect: lastOfSession ? tab.sessionId : null };
}

/** Takes the most recently closed tab's origin off the stack; null when there is none. */
export function takeClosed(state: TabState): { state: TabState; origin: TabOrigin | null } {
  const origin = state.closed.at(-1);
  if (!origin) return { state, origin: null };
  return { state: { ...state, closed: state.closed.slice(0, -1) }, origin };
}

/** The ways of connecting a new session for an origin. */
export interface Connectors {
  quick: (text: string) => Promise<string>;
  /** Saved hosts: supplied once the page opens tabs from saved hosts. */
  profile?: (profileId: string) => Promise<string>;
}

/** Connects a new session for a closed tab's origin; resolves with the session id. */
export function connectOrigin(origin: TabOrigin, connectors: Connectors): Promise<string> {
  if (origin.kind === "quick") return connectors.quick(origin.text);
  if (!connectors.profile) {
    return Promise.reject({ code: "unavailable", message: texts.savedHostReopenUnavailable, retryable: false });
  }
  return connectors.profile(origin.profileId);
}
