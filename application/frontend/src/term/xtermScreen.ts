// What the snippet runner reads from xterm.js: the cursor's line split at the
// cursor, which buffer is active, and the bracketed-paste mode.

import type { IBufferLine, Terminal } from "@xterm/xterm";
import type { RunnerScreen, SnippetRun } from "./snippetRunner";

/** The emulator's state as the runner reads it. */
export function xtermScreen(term: Terminal): RunnerScreen {
  return {
    cursorLine() {
      const buffer = term.buffer.active;
      const y = buffer.baseY + buffer.cursorY;
      const line = buffer.getLine(y);
      if (!line) return { before: "", after: "" };
      // A long prompt line wraps over several rows: read it from its first row.
      let before = line.translateToString(false, 0, buffer.cursorX);
      for (let row = y, current: IBufferLine | undefined = line; current?.isWrapped && row > 0; ) {
        row -= 1;
        current = buffer.getLine(row);
        if (current) before = current.translateToString(false) + before;
      }
      return { before, after: line.translateToString(true, buffer.cursorX) };
    },
    alternateScreen: () => term.buffer.active.type === "alternate",
    bracketedPaste: () => term.modes.bracketedPasteMode,
  };
}

/**
 * Feeds the run of the moment from the emulator: its output, with whether it
 * moved to a new line, and what it passes on as input. Returns the function
 * that stops feeding.
 */
export function feedRun(term: Terminal, current: () => SnippetRun | null): () => void {
  let lineFeed = false;
  const subs = [
    term.onLineFeed(() => {
      lineFeed = true;
    }),
    term.onWriteParsed(() => {
      current()?.output(lineFeed);
      lineFeed = false;
    }),
    term.onData((data) => current()?.input(data)),
  ];
  return () => subs.forEach((s) => s.dispose());
}
