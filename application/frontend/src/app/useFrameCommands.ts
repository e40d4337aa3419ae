// The frame's own command actions. Pages and views register further handlers
// for the same names (the hosts page for `host.new`, the terminal for `find`).

import { useEffect } from "react";
import { activateTab, duplicateTab, removeTab, reopenTab, setActiveLayout, stepTab, tabNumber } from "../tabs/actions";
import { onCommand, runCommand } from "../core/commands";
import { FONT_SIZE_KEY, THEME_KEY, nextFontSize, readFontSize, storageGet } from "../core/prefs";
import { dataLocked, getState, openDialog, setState, showToast, type TabLayout, type ViewName } from "../core/store";
import { texts } from "../texts";
import { activeVaultId } from "../core/vaults";
import { writePref } from "../core/usePref";
import { viewNames } from "./views";

export interface FrameActions {
  focusQuickConnect: () => void;
  toggleLog: () => void;
}

export function useFrameCommands({ focusQuickConnect, toggleLog }: FrameActions): void {
  useEffect(() => {
    const offs = [
      onCommand("tab.quick", focusQuickConnect),
      onCommand("host.new", () => {
        if (dataLocked(getState())) return showToast(texts.lockedRefused, "error");
        const { view, folderId } = getState();
        openDialog({ kind: "host", vaultId: activeVaultId(), folderId: view === "hosts" ? folderId : "" });
      }),
      onCommand("folder.new", () => {
        if (dataLocked(getState())) return showToast(texts.lockedRefused, "error");
        const { view, folderId } = getState();
        openDialog({ kind: "folder", vaultId: activeVaultId(), parentId: view === "hosts" ? folderId : "" });
      }),
      onCommand("vault.new", () => openDialog({ kind: "vault" })),
      onCommand("tab.close", () => {
        const key = getState().tabs.activeKey;
        if (key) removeTab(key);
        else if (getState().tabs.tabs.length === 0) window.close();
      }),
      onCommand("tab.reopen", reopenTab),
      onCommand("tab.duplicate", duplicateTab),
      onCommand("log.toggle", toggleLog),
      onCommand("tab.next", () => stepTab(1)),
      onCommand("tab.prev", () => stepTab(-1)),
      ...Array.from({ length: 9 }, (_, i) => onCommand(`tab.${i + 1}`, () => tabNumber(i + 1))),
      ...viewNames.map((view: ViewName) =>
        onCommand(`view.${view}`, () => {
          setState({ view, selectedHostId: view === "hosts" ? getState().selectedHostId : null });
          activateTab(null);
        }),
      ),
      ...(["terminal", "split", "files"] as TabLayout[]).map((layout) => onCommand(`layout.${layout}`, () => setActiveLayout(layout))),
      ...["font.bigger", "font.smaller", "font.reset"].map((name) =>
        onCommand(name, () => writePref(FONT_SIZE_KEY, String(nextFontSize(readFontSize(storageGet(FONT_SIZE_KEY)), name)))),
      ),
      ...["dark", "light", "system"].map((t) => onCommand(`theme.${t}`, () => writePref(THEME_KEY, t))),
    ];
    return () => offs.forEach((off) => off());
  }, [focusQuickConnect, toggleLog]);
}

/** Runs a command from a button or menu entry. */
export function command(name: string): () => void {
  return () => void runCommand(name);
}
