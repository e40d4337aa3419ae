// The window's keys and the program's menu commands: caught on the window
// before any element (the terminal emulator included) sees them.

import { useEffect } from "react";
import { on } from "../bridge/generated";
import { commandForKey, repeatsWhenHeld, runCommand } from "../core/commands";
import { isMac } from "../core/platform";

/** Whether the page's own context menu may show on this element (editable inputs only). */
function allowsContextMenu(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement) return !target.readOnly;
  if (target instanceof HTMLInputElement) return !target.readOnly && target.type !== "button" && target.type !== "checkbox";
  return false;
}

function focusOf(target: EventTarget | null) {
  const el = target instanceof Element ? target : null;
  return {
    terminal: el?.closest(".xterm") != null,
    filePane: el?.closest("[data-file-pane]") != null,
  };
}

export function useGlobalKeys(): void {
  useEffect(() => {
    const onKeyDown = (ev: KeyboardEvent) => {
      const command = commandForKey(ev, isMac, focusOf(ev.target));
      if (!command) return;
      if (ev.repeat && !repeatsWhenHeld(command)) {
        ev.preventDefault();
        ev.stopPropagation();
        return;
      }
      if (runCommand(command)) {
        ev.preventDefault();
        ev.stopPropagation();
      }
    };
    const onContextMenu = (ev: MouseEvent) => {
      if (!allowsContextMenu(ev.target)) ev.preventDefault();
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("contextmenu", onContextMenu);
    const offMenu = on("menu:command", (payload) => {
      const command = (payload as { command?: unknown } | null)?.command;
      if (typeof command === "string") runCommand(command);
    });
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("contextmenu", onContextMenu);
      offMenu();
    };
  }, []);
}
