// Keeps a terminal drawing whatever its output holds. xterm.js runs its parser
// from a write queue with no handler for exceptions: one throw inside a
// sequence handler leaves the chunk unfinished in the queue, nothing after it
// is parsed and the screen stops changing while typing still reaches the
// shell. The same holds for a throw while drawing rows. The guard wraps both
// steps: the fault is logged once, with the position of the chunk that caused
// it in the terminal's output, the parser starts clean and the queue moves on.
//
// The steps are reached through the emulator's internals (`_core`), present in
// the browser and the headless builds alike; where they are missing the guard
// installs nothing and says so in its result.

/** The terminal of either build; only `rows` and `refresh` are used publicly. */
export interface GuardedTerminal {
  readonly rows: number;
  refresh?(start: number, end: number): void;
}

type Action = (data: string | Uint8Array, promiseResult: boolean) => void | Promise<boolean>;

interface Internals {
  _writeBuffer?: { _action?: Action };
  _inputHandler?: { _parser?: { reset?: () => void } };
  _renderService?: { _renderRows?: (start: number, end: number) => void };
}

export interface GuardFault {
  /** Where the chunk that threw starts, counted in the characters or bytes of the terminal's output. */
  offset: number;
  /** The chunk's length in the same units. */
  length: number;
  /** The start of the chunk, control characters escaped. */
  excerpt: string;
  error: unknown;
}

export interface GuardOptions {
  /** Told of each kind of fault once (by its message); defaults to console.error. */
  report?: (what: "parse" | "draw", fault: GuardFault) => void;
}

export interface Guard {
  /** Which of the two steps are guarded. */
  parse: boolean;
  draw: boolean;
  /** Faults caught so far, logged or not. */
  faults(): number;
}

const EXCERPT = 160;

/** `data` made printable: control characters as \xNN, the ESC as \e. */
export function escapeExcerpt(data: string | Uint8Array, max = EXCERPT): string {
  const text = typeof data === "string" ? data.slice(0, max) : new TextDecoder().decode(data.subarray(0, max));
  let out = "";
  for (const ch of text) {
    const code = ch.codePointAt(0) ?? 0;
    if (code === 0x1b) out += "\\e";
    else if (code < 0x20 || code === 0x7f || (code >= 0x80 && code < 0xa0)) out += `\\x${code.toString(16).padStart(2, "0")}`;
    else out += ch;
  }
  return data.length > max ? `${out}…` : out;
}

function defaultReport(what: "parse" | "draw", fault: GuardFault): void {
  const where = what === "parse" ? `parsing the output at ${fault.offset} (${fault.length} long, starting "${fault.excerpt}")` : "drawing rows";
  console.error(`terminal: an error while ${where}; the terminal goes on`, fault.error);
}

export function guardTerminal(term: GuardedTerminal, { report = defaultReport }: GuardOptions = {}): Guard {
  const core = (term as unknown as { _core?: Internals })._core;
  const seen = new Set<string>();
  let faults = 0;
  const tell = (what: "parse" | "draw", fault: GuardFault) => {
    faults++;
    const key = `${what}:${fault.error instanceof Error ? `${fault.error.name}: ${fault.error.message}` : String(fault.error)}`;
    if (seen.has(key)) return;
    seen.add(key);
    try {
      report(what, fault);
    } catch {
      // A failing logger must not undo the guard.
    }
  };
  const redraw = () => {
    try {
      term.refresh?.(0, term.rows - 1);
    } catch {
      // Drawing is guarded on its own; nothing more to do here.
    }
  };

  const buffer = core?._writeBuffer;
  const action = buffer?._action;
  let parse = false;
  if (buffer && typeof action === "function") {
    let taken = 0;
    buffer._action = (data, promiseResult) => {
      const offset = taken;
      taken += data.length;
      try {
        return action(data, promiseResult);
      } catch (error) {
        tell("parse", { offset, length: data.length, excerpt: escapeExcerpt(data), error });
        // The rest of the chunk is dropped: its sequence state is unknown.
        core?._inputHandler?._parser?.reset?.();
        redraw();
        return undefined;
      }
    };
    parse = true;
  }

  const render = core?._renderService;
  const renderRows = render?._renderRows;
  let draw = false;
  if (render && typeof renderRows === "function") {
    render._renderRows = (start, end) => {
      try {
        renderRows.call(render, start, end);
      } catch (error) {
        tell("draw", { offset: start, length: end - start + 1, excerpt: "", error });
      }
    };
    draw = true;
  }

  return { parse, draw, faults: () => faults };
}
