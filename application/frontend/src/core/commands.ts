// Named commands of the page. A command runs every handler registered for
// its name; keys and the program's "menu:command" event both end up here.

type Handler = () => void;

const handlers = new Map<string, Set<Handler>>();

/** Registers `handler` for a command; returns the function that removes it. */
export function onCommand(name: string, handler: Handler): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler);
  return () => {
    handlers.get(name)?.delete(handler);
  };
}

/** Runs the handlers of `name`; false when nobody handles it. */
export function runCommand(name: string): boolean {
  const set = handlers.get(name);
  if (!set || set.size === 0) return false;
  for (const handler of [...set]) {
    try {
      handler();
    } catch (err) {
      // One broken handler must not keep the command from the others.
      console.error(`command ${name} failed`, err);
    }
  }
  return true;
}

/** The parts of a keyboard event the key table reads. */
export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/** Where the focus is when a key arrives: some keys belong to the focused element. */
export interface KeyFocus {
  /** Inside a terminal: its keys (F5, Ctrl+K) go to the shell. */
  terminal?: boolean;
  /** Inside a file pane: F5 refreshes it. */
  filePane?: boolean;
}

/**
 * The command of a key press, or null. `mac` selects the Command-key table.
 * Keys are matched by `code` where the shifted character differs by layout
 * (digits, "=", "-").
 */
export function commandForKey(ev: KeyPress, mac = false, focus: KeyFocus = {}): string | null {
  const { key, code, shiftKey, altKey } = ev;
  const primary = mac ? ev.metaKey : ev.ctrlKey;
  const other = mac ? ev.ctrlKey : ev.metaKey;
  if (other) return null;
  const digit = /^Digit([1-9])$/.exec(code)?.[1];

  // F5 refreshes a focused file pane; anywhere else (a terminal above all) it stays with the element.
  if (key === "F5") return !primary && !shiftKey && !altKey && focus.filePane ? "files.refresh" : null;
  // Ctrl+K finds in the sidebar, except off macOS inside a terminal, where the shell gets it.
  if (primary && !shiftKey && !altKey && code === "KeyK" && (mac || !focus.terminal)) return "sidebar.search";

  if (mac) {
    if (!primary || altKey) return null;
    if (shiftKey && code === "BracketRight") return "tab.next";
    if (shiftKey && code === "BracketLeft") return "tab.prev";
    if (!shiftKey && digit) return `tab.${digit}`;
    if (code === "Equal" || key === "+") return "font.bigger";
    if (!shiftKey && code === "Minus") return "font.smaller";
    if (!shiftKey && code === "Digit0") return "font.reset";
    return shiftKey ? shiftedCommand(code) : null;
  }

  if (altKey && !primary && !shiftKey && digit) return `tab.${digit}`;
  if (!primary || altKey) return null;
  if (key === "Tab") return shiftKey ? "tab.prev" : "tab.next";
  if (!shiftKey && key === "PageDown") return "tab.next";
  if (!shiftKey && key === "PageUp") return "tab.prev";
  if (!shiftKey && code === "KeyT") return "tab.quick";
  if (!shiftKey) return null;
  if (code === "Equal") return "font.bigger";
  if (code === "Minus") return "font.smaller";
  if (code === "Digit0") return "font.reset";
  if (code === "KeyC") return "terminal.copy";
  return shiftedCommand(code);
}

function shiftedCommand(code: string): string | null {
  switch (code) {
    case "KeyT":
      return "tab.reopen";
    case "KeyW":
      return "tab.close";
    case "KeyN":
      return "host.new";
    case "KeyD":
      return "tab.duplicate";
    case "KeyL":
      return "log.toggle";
    case "KeyF":
      return "find";
    default:
      return null;
  }
}

/** Held keys repeat only tab switching and font size; every other command runs once per press. */
export function repeatsWhenHeld(command: string): boolean {
  return command === "tab.next" || command === "tab.prev" || command.startsWith("font.");
}
