// The vaults in the user's order and the one the hosts view shows.

import { useMemo } from "react";
import type { ProfilesSnapshot, Vault } from "../bridge/generated";
import { VAULT_KEY, storageGet } from "./prefs";
import { getState, setState, useStore } from "./store";
import { usePref, writePref } from "./usePref";

/** Vaults in the saved order; vaults the order does not name follow in stored order. */
export function orderedVaults(snapshot: ProfilesSnapshot): Vault[] {
  const ids = snapshot.vaultOrder?.ids ?? [];
  const rank = new Map(ids.map((id, i) => [id, i]));
  return snapshot.vaults
    .map((v, i) => ({ v, r: rank.get(v.id) ?? ids.length + i }))
    .sort((a, b) => a.r - b.r)
    .map((x) => x.v);
}

const readId = (v: string | null) => v ?? "";

/** The active vault: the stored choice while it exists, else the first vault; null while there is none. */
export function useActiveVault(): { vault: Vault | null; vaults: Vault[]; select: (id: string) => void } {
  const snapshot = useStore((s) => s.profiles.value);
  const [stored] = usePref(VAULT_KEY, readId);
  const vaults = useMemo(() => orderedVaults(snapshot), [snapshot]);
  const vault = vaults.find((v) => v.id === stored) ?? vaults[0] ?? null;
  return { vault, vaults, select: selectVault };
}

/** Shows another vault: the hosts view starts at its top level with nothing selected. */
export function selectVault(id: string): void {
  writePref(VAULT_KEY, id);
  setState({ folderId: "", selectedHostId: null });
}

/** The active vault's id outside React (commands, menus); empty while there is none. */
export function activeVaultId(): string {
  const vaults = orderedVaults(getState().profiles.value);
  const stored = storageGet(VAULT_KEY) ?? "";
  return (vaults.find((v) => v.id === stored) ?? vaults[0])?.id ?? "";
}
