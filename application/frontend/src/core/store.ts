// The page's one store for state that several parts of the frame read: the
// program's lists (hosts, keychain, snippets, known hosts, sessions), the open
// tabs and their layouts, the main view and the hosts page's selection.
//
// Components read it with `useStore(selector)`; a selector must return a value
// that stays the same object while nothing it reads changed (a field, not a
// freshly built array). Lists are loaded once by `startStore` and reloaded on
// the program's change events, so every window shows the same data.

import { useSyncExternalStore } from "react";
import {
  HostKeyService,
  KeychainService,
  ProfileService,
  SessionService,
  SnippetService,
  on,
  type KeychainSnapshot,
  type KnownHostEntry,
  type ProfilesSnapshot,
  type SessionInfo,
  type Snippet,
} from "../bridge/generated";
import { emptyTabs, type TabState } from "./tabs";
import { errorText } from "./errors";
import { markBridgeReady } from "./readiness";

/** A list from the program: its last value, whether it arrived, and the failure of the last load. */
export interface Loadable<T> {
  value: T;
  loaded: boolean;
  problem: string | null;
}

/** The main views of the frame; the `view.*` commands switch them. */
export type ViewName = "hosts" | "keychain" | "knownhosts" | "snippets";

/** A terminal tab's layout: terminal only, terminal above file panes, or file panes only. */
export type TabLayout = "terminal" | "split" | "files";

export interface Toast {
  id: number;
  text: string;
  kind: "info" | "error";
}

/** The dialog open over the frame; one at a time. */
export type DialogRequest =
  | { kind: "host"; vaultId: string; profileId?: string; folderId?: string; connect?: boolean }
  | { kind: "folder"; vaultId: string; folderId?: string; parentId?: string }
  | { kind: "vault"; vaultId?: string }
  | { kind: "deleteHost"; profileId: string }
  | { kind: "deleteFolder"; folderId: string }
  | { kind: "deleteVault"; vaultId: string };

export interface StoreState {
  profiles: Loadable<ProfilesSnapshot>;
  keychain: Loadable<KeychainSnapshot>;
  snippets: Loadable<Snippet[]>;
  knownHosts: Loadable<KnownHostEntry[]>;
  sessions: ReadonlyMap<string, SessionInfo>;
  tabs: TabState;
  /** Layout per tab key; a tab without an entry shows the terminal only. */
  layouts: Readonly<Record<string, TabLayout>>;
  view: ViewName;
  /** The hosts page's current folder ("" is the vault's top level) and selected host. */
  folderId: string;
  selectedHostId: string | null;
  toasts: readonly Toast[];
  dialog: DialogRequest | null;
}

const emptyProfiles: ProfilesSnapshot = { vaults: [], folders: [], profiles: [] };
const emptyKeychain: KeychainSnapshot = { identities: [], keys: [], hostPasswords: [] };

function loadable<T>(value: T): Loadable<T> {
  return { value, loaded: false, problem: null };
}

export const initialState: StoreState = {
  profiles: loadable(emptyProfiles),
  keychain: loadable(emptyKeychain),
  snippets: loadable<Snippet[]>([]),
  knownHosts: loadable<KnownHostEntry[]>([]),
  sessions: new Map(),
  tabs: emptyTabs,
  layouts: {},
  view: "hosts",
  folderId: "",
  selectedHostId: null,
  toasts: [],
  dialog: null,
};

let state: StoreState = initialState;
const listeners = new Set<() => void>();

export function getState(): StoreState {
  return state;
}

/** Replaces part of the state; `patch` may read the current state. */
export function setState(patch: Partial<StoreState> | ((s: StoreState) => Partial<StoreState>)): void {
  const change = typeof patch === "function" ? patch(state) : patch;
  state = { ...state, ...change };
  for (const listener of [...listeners]) listener();
}

export function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function useStore<T>(selector: (s: StoreState) => T): T {
  return useSyncExternalStore(subscribe, () => selector(state), () => selector(initialState));
}

/**
 * The local data is locked: the profile store answered but holds no vault,
 * which happens only while its sealed file waits for its key (an unlocked
 * store always keeps at least one vault).
 */
export function dataLocked(s: Pick<StoreState, "profiles">): boolean {
  return s.profiles.loaded && s.profiles.problem === null && s.profiles.value.vaults.length === 0;
}

export function openDialog(dialog: DialogRequest | null): void {
  setState({ dialog });
}

let nextToast = 1;

/** Shows a short notice at the bottom of the window for a few seconds. */
export function showToast(text: string, kind: Toast["kind"] = "info"): void {
  const id = nextToast++;
  setState((s) => ({ toasts: [...s.toasts, { id, text, kind }] }));
  setTimeout(() => setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })), kind === "error" ? 6000 : 3500);
}

/**
 * Shows the failure of a call by the page's rule (nothing for a cancelled
 * one); returns the text shown, or null.
 */
export function showFailure(err: unknown): string | null {
  const text = errorText(err);
  if (text) showToast(text, "error");
  return text;
}

type ListKey = "profiles" | "keychain" | "snippets" | "knownHosts";

/** Loads one list; a newer load that finished first wins over an older one. */
const generations: Record<ListKey, number> = { profiles: 0, keychain: 0, snippets: 0, knownHosts: 0 };

function load<K extends ListKey>(key: K, fetch: () => Promise<StoreState[K]["value"]>): Promise<void> {
  const generation = ++generations[key];
  return fetch().then(
    (value) => {
      if (generation !== generations[key]) return;
      markBridgeReady();
      setState({ [key]: { value, loaded: true, problem: null } } as Partial<StoreState>);
    },
    (err: unknown) => {
      if (generation !== generations[key]) return;
      const problem = errorText(err);
      setState((s) => ({ [key]: { ...s[key], loaded: true, problem } }) as Partial<StoreState>);
    },
  );
}

export const reload = {
  profiles: () => load("profiles", () => ProfileService.List()),
  keychain: () => load("keychain", () => KeychainService.List()),
  snippets: () => load("snippets", () => SnippetService.List()),
  knownHosts: () => load("knownHosts", () => HostKeyService.List()),
};

function isSessionInfo(value: unknown): value is SessionInfo {
  if (typeof value !== "object" || value === null) return false;
  const info = value as Partial<SessionInfo>;
  return typeof info.id === "string" && typeof info.state === "string";
}

function putSession(info: SessionInfo): void {
  setState((s) => ({ sessions: new Map(s.sessions).set(info.id, info) }));
}

/**
 * Loads every list and follows the program's events; returns the function
 * that stops following them. Called once per window.
 */
export function startStore(): () => void {
  const offs = [
    on("profiles:changed", () => void reload.profiles()),
    on("keychain:changed", () => void reload.keychain()),
    on("snippets:changed", () => void reload.snippets()),
    on("knownhosts:changed", () => void reload.knownHosts()),
    on("session:state", (payload) => {
      if (isSessionInfo(payload)) putSession(payload);
    }),
    // A problem with a file opened or edited in a local app, found after the call returned.
    on("file:edited", (payload) => {
      const error = (payload as { error?: unknown } | null)?.error;
      if (typeof error === "string" && error) showToast(error, "error");
    }),
  ];
  void reload.profiles();
  void reload.keychain();
  void reload.snippets();
  void reload.knownHosts();
  SessionService.List().then(
    (list) => {
      markBridgeReady();
      if (!Array.isArray(list)) return;
      setState((s) => {
        const next = new Map(s.sessions);
        // An event that already arrived is newer than the list.
        for (const info of list) if (isSessionInfo(info) && !next.has(info.id)) next.set(info.id, info);
        return { sessions: next };
      });
    },
    () => undefined, // The lists above show a broken bridge.
  );
  return () => offs.forEach((off) => off());
}
