// The derived data the hosts page and the sidebar share, computed once per
// change of the lists they come from.

import { useMemo } from "react";
import type { Identity, Key } from "../../bridge/generated";
import { useStore } from "../../core/store";
import { FolderTree } from "./folders";
import { hostStatuses } from "./rules";

export function useHostsData() {
  const snapshot = useStore((s) => s.profiles.value);
  const keychain = useStore((s) => s.keychain);
  const sessions = useStore((s) => s.sessions);
  const tree = useMemo(() => new FolderTree(snapshot.folders), [snapshot.folders]);
  const identities = useMemo(
    () => new Map<string, Identity>(keychain.value.identities.map((i) => [i.id, i])),
    [keychain.value.identities],
  );
  const keys = useMemo(() => new Map<string, Key>(keychain.value.keys.map((k) => [k.id, k])), [keychain.value.keys]);
  const statuses = useMemo(() => hostStatuses(sessions.values()), [sessions]);
  return { snapshot, tree, identities, keys, keychainLoaded: keychain.loaded, statuses };
}
