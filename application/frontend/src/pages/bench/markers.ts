// Markers that tell the bench run a typed command has finished. Each command
// line ends with an echo of "swb-RUN-STEP-STATUS-end", where STATUS is the
// command's exit status. The typed line spells the marker with quotes between
// its pieces, so the shell's echo of what was typed never matches: only the
// command's own output does.

/** A run id: lower-case letters and digits, so it needs no quoting in the shell. */
export function newRunId(random: () => number = Math.random): string {
  let id = "";
  for (let i = 0; i < 8; i++) id += Math.floor(random() * 36).toString(36);
  return id;
}

/** `command`, then the marker for `step` with the command's exit status. */
export function withMarker(runId: string, step: number, command: string): string {
  return `${command}; echo "swb-${runId}"'-${step}-'$?'-end'`;
}

export interface Marker {
  step: number;
  status: number;
}

/** Longest marker text: prefix, run id, two numbers of up to 10 digits, dashes, "end". */
const MAX_MARKER = 64;

/**
 * Finds the markers of one run in a terminal's output, fed in pieces as they
 * arrive: a marker split between two pieces is still found, and none is
 * reported twice.
 */
export class MarkerScanner {
  private readonly pattern: RegExp;
  /** The end of the text seen so far that could begin a marker. */
  private tail = "";

  constructor(runId: string) {
    this.pattern = new RegExp(`swb-${runId}-(\\d{1,10})-(\\d{1,10})-end`, "g");
  }

  /** The markers completed by `text`, in order. */
  push(text: string): Marker[] {
    const haystack = this.tail + text;
    const found: Marker[] = [];
    let consumed = 0;
    this.pattern.lastIndex = 0;
    for (let m = this.pattern.exec(haystack); m; m = this.pattern.exec(haystack)) {
      found.push({ step: Number(m[1]), status: Number(m[2]) });
      consumed = m.index + m[0].length;
    }
    // Keep only what could still be the start of a marker, never a found one.
    this.tail = haystack.slice(Math.max(consumed, haystack.length - (MAX_MARKER - 1)));
    return found;
  }
}
