// Types a saved snippet into a terminal one line at a time, each line only
// when the shell that the run started in shows an empty prompt again.
//
// Everything is decided from the emulator's own state, never from guesses
// about the byte stream:
// - the cursor's line, split at the cursor (text the user typed before or
//   after the cursor is on that line, so a half-typed command is visible);
// - which buffer is active: a full-screen program (an editor, a pager) runs on
//   the alternate screen, where nothing is ever typed;
// - whether the shell switched on bracketed paste.
// The run also counts line feeds from the shell (a typed line that ran ends
// with at least one) and what the user types into the emulator meanwhile.

/** The emulator state the runner reads; `TerminalView` adapts xterm.js to it. */
export interface RunnerScreen {
  /** The cursor's line: the text before the cursor and the text after it. */
  cursorLine(): { before: string; after: string };
  /** Whether a full-screen program holds the screen (xterm's alternate buffer). */
  alternateScreen(): boolean;
  /** Whether the shell asked for bracketed paste. */
  bracketedPaste(): boolean;
}

/** Characters that end a prompt in the common shells. */
const PROMPT_ENDS = ["$", "#", ">", "❯", "»", "λ"];

/**
 * Characters that end a half-typed command far more often than a prompt; a
 * start line ending in one of them is not taken as an unknown kind of prompt.
 */
const COMMAND_PUNCTUATION = new Set([..."-|&/\\=;,'\"`.(*+~!@[{<"]);

/** Turns the snippet's text into the lines to type: control characters out, line ends unified. */
export function prepareLines(text: string): string[] {
  const unified = text.replace(/\r\n?/g, "\n").replace(/[\x00-\x08\x0b-\x1f\x7f-\x9f]/g, "");
  const trimmed = unified.replace(/^\n+/, "").replace(/\n+$/, "");
  return trimmed === "" ? [] : trimmed.split("\n");
}

/**
 * A line that asks something: it ends with ":" or "?", or with a bracketed or
 * parenthesised choice containing "/" ("[Y/n]", "(yes/no)").
 */
export function isQuestion(text: string): boolean {
  const t = text.trim();
  if (t.endsWith(":") || t.endsWith("?")) return true;
  return /(\[[^\]]*\/[^\]]*\]|\([^)]*\/[^)]*\))$/.test(t);
}

/** What a prompt looked like when the run began. */
export interface PromptShape {
  /** The prompt's last character. */
  last: string;
  /** Its first word. */
  firstWord: string;
  /** How many words it has. */
  words: number;
  /**
   * Whose shell it is: the first word cut at the first ":" (bash and most
   * others put the working folder after it) without the prompt character,
   * so "user@web:~$" and "user@web:/tmp$" are the same shell and
   * "user@db:~$" another one. Empty when the prompt names nobody ("$ ").
   */
  owner: string;
}

export function promptShape(before: string): PromptShape | null {
  const t = before.trim();
  if (t === "") return null;
  const words = t.split(/\s+/);
  const last = [...t].pop()!;
  return { last, firstWord: words[0]!, words: words.length, owner: ownerOf(words[0]!) };
}

function ownerOf(firstWord: string): string {
  const head = firstWord.split(":", 1)[0]!;
  const chars = [...head];
  while (chars.length > 0 && (PROMPT_ENDS.includes(chars[chars.length - 1]!) || chars[chars.length - 1] === "%")) chars.pop();
  return chars.join("");
}

const isWordChar = (c: string) => /[\p{L}\p{N}]/u.test(c);

/**
 * Whether the text before the cursor is a prompt: it ends with one of the
 * listed prompt characters or, once a run knows the prompt it started at,
 * with that prompt's last character ("%" of zsh, for one). A prompt that
 * merely begins like the run's prompt is not enough: a half-typed command
 * begins that way too.
 */
export function looksLikePrompt(before: string, shape: PromptShape | null): boolean {
  const t = before.trim();
  if (t === "" || isQuestion(t)) return false;
  const last = [...t].pop()!;
  if (PROMPT_ENDS.includes(last)) return true;
  return shape !== null && last === shape.last && !isWordChar(last);
}

/** Whether a line begins with the run's own prompt (the user may have typed after it). */
export function onOwnPrompt(before: string, shape: PromptShape): boolean {
  const now = promptShape(before);
  return now !== null && now.owner === shape.owner && now.firstWord.length > 0 && (shape.owner !== "" || now.firstWord === shape.firstWord);
}

export type LineVerdict =
  /** An empty prompt of the run's own shell: the next line may be typed. */
  | "ready"
  /** Output still coming, a program running, or a question waiting for its answer. */
  | "busy"
  /** A full-screen program holds the screen. */
  | "fullscreen"
  /** The user has part of a command on the line. */
  | "typed"
  /** A prompt of some other shell (a nested ssh, su, a container). */
  | "foreign";

/**
 * Judges the cursor's line for a run whose own prompt has `shape`
 * (null when it started at a line without prompt text).
 */
export function judgeLine(
  line: { before: string; after: string },
  alternate: boolean,
  shape: PromptShape | null,
): LineVerdict {
  if (alternate) return "fullscreen";
  if (line.after.trim() !== "") return "typed";
  if (!looksLikePrompt(line.before, shape)) return "busy";
  if (!shape) return "ready";
  const now = promptShape(line.before)!;
  if (now.owner !== shape.owner || (now.last !== shape.last && !isWordChar(shape.last))) {
    // A listed prompt character with another owner, or the same owner with
    // another prompt character ("$" became "#" after sudo -s): another shell.
    return "foreign";
  }
  return "ready";
}

/**
 * The line the run starts at. Unlike a later prompt, nothing is known yet:
 * an empty line of any shell counts, a line with text after the cursor or
 * one that ends like a half-typed command does not.
 */
export function judgeStart(line: { before: string; after: string }, alternate: boolean): LineVerdict {
  if (alternate) return "fullscreen";
  if (line.after.trim() !== "") return "typed";
  const t = line.before.trim();
  if (t === "") return "busy";
  if (isQuestion(t)) return "busy";
  const last = [...t].pop()!;
  if (PROMPT_ENDS.includes(last)) return "ready";
  // "host% " and other unlisted prompts: a sign, then the space the shell
  // leaves before the cursor. "ls -l" (letters) or "cd /" (command
  // punctuation) is a command the user has started typing.
  if (!isWordChar(last) && !COMMAND_PUNCTUATION.has(last) && /\s$/.test(line.before)) return "ready";
  return "typed";
}

/**
 * Sorts what the emulator passes on as input: its own replies (cursor and
 * mode reports, device attributes, mouse and focus reports) are not the
 * user typing.
 */
export function isEmulatorReply(data: string): boolean {
  return (
    /^\x1b\[\??[\d;]*[Rcn]$/.test(data) || // cursor position, device status, attributes
    /^\x1b\[[>=][\d;]*c$/.test(data) || // secondary and tertiary attributes
    /^\x1b\[\??[\d;]*\$y$/.test(data) || // mode reports
    /^\x1b\[M[\s\S]{3}$/.test(data) || // mouse, X10 encoding
    /^\x1b\[<[\d;]+[Mm]$/.test(data) || // mouse, SGR encoding
    /^\x1b\[[IO]$/.test(data) || // focus in and out
    /^\x1bP[\s\S]*\x1b\\$/.test(data) || // DCS replies
    /^\x1b\][\s\S]*(\x07|\x1b\\)$/.test(data) // OSC replies (colours)
  );
}

/** What the user's keys do to a run. */
export type UserInput = "reply" | "interrupt" | "enter" | "erase" | "edit";

export function classifyInput(data: string): UserInput {
  if (isEmulatorReply(data)) return "reply";
  if (data.includes("\x03")) return "interrupt";
  if (data.includes("\r") || data.includes("\n")) return "enter";
  if (data === "\x15" || data === "\x7f" || data === "\b" || data === "\x17") return "erase";
  return "edit";
}

/** How a line goes to the shell: bracketed when asked, so the shell takes it as text, then Enter. */
export function encodeLine(line: string, bracketed: boolean): string {
  return bracketed ? `\x1b[200~${line}\x1b[201~\r` : `${line}\r`;
}

export type RunPhase =
  /** Waiting for the prompt (or for the user to finish a line, or a program to end). */
  | "waiting"
  /** Waited long: asks the user whether to go on. */
  | "asking"
  /** Another shell's prompt appeared: only the user can let it go on. */
  | "foreign"
  | "done"
  | "stopped";

export type StopReason = "user" | "interrupt" | "own-command" | "exited" | "disconnected" | "closed" | "replaced";

export interface RunStatus {
  name: string;
  /** Lines typed so far. */
  typed: number;
  total: number;
  phase: RunPhase;
  /** Why the run waits, while it waits. */
  waitingFor: LineVerdict | null;
  stopReason: StopReason | null;
}

export interface RunnerOptions {
  name: string;
  text: string;
  screen: RunnerScreen;
  /** Sends bytes to the shell, as if typed. */
  send: (data: string) => void;
  onStatus: (status: RunStatus) => void;
  /** Quiet output needed before the line is judged. */
  quietMs?: number;
  /** How long to wait for a prompt before asking whether to go on. */
  askAfterMs?: number;
}

export const QUIET_MS = 150;
export const ASK_AFTER_MS = 60_000;

/**
 * One run of a snippet in one terminal. The terminal view feeds it the
 * shell's output, the user's input and the end of the shell or the session;
 * it types through `send` only. At most one run exists per terminal.
 */
export class SnippetRun {
  private readonly lines: string[];
  private typed = 0;
  private phase: RunPhase = "waiting";
  private waitingFor: LineVerdict | null = null;
  private stopReason: StopReason | null = null;
  /** The prompt of the shell the run belongs to; null until known. */
  private shape: PromptShape | null = null;
  /** A line feed from the shell since the last line was typed. */
  private sawLineFeed = false;
  /** The user has typed part of a line since the prompt was last empty. */
  private partial = false;
  /** The text before the cursor when the prompt was last seen empty (or when the run began). */
  private emptyPrompt = "";
  /** The prompt text the run began at, trimmed; empty when it began at a line without any. */
  private startText = "";
  private quietTimer: ReturnType<typeof setTimeout> | null = null;
  private askTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly quietMs: number;
  private readonly askAfterMs: number;

  constructor(private readonly opts: RunnerOptions) {
    this.lines = prepareLines(opts.text);
    this.quietMs = opts.quietMs ?? QUIET_MS;
    this.askAfterMs = opts.askAfterMs ?? ASK_AFTER_MS;
  }

  /** Begins the run: types the first line at once when the terminal is at an empty prompt. */
  start(): void {
    if (this.lines.length === 0) {
      this.finish("done", null);
      return;
    }
    this.emptyPrompt = this.opts.screen.cursorLine().before;
    this.startText = this.emptyPrompt.trim();
    this.startWaiting();
    this.judge();
  }

  status(): RunStatus {
    return {
      name: this.opts.name,
      typed: this.typed,
      total: this.lines.length,
      phase: this.phase,
      waitingFor: this.waitingFor,
      stopReason: this.stopReason,
    };
  }

  get active(): boolean {
    return this.phase === "waiting" || this.phase === "asking" || this.phase === "foreign";
  }

  /** Output was written to the emulator; `lineFeed` when it moved to a new line. */
  output(lineFeed: boolean): void {
    if (!this.active) return;
    if (lineFeed) this.sawLineFeed = true;
    if (this.phase === "waiting") this.armQuiet();
  }

  /** Something the emulator passes on as input (the user's keys, or the emulator's own replies). */
  input(data: string): void {
    if (!this.active) return;
    switch (classifyInput(data)) {
      case "reply":
        return;
      case "interrupt":
        this.stop("interrupt");
        return;
      case "enter":
        // The user sent a line of their own from the run's prompt: their
        // command, so the run ends. Enter that answers a question or a
        // running program is not a command, and an empty Enter is harmless.
        if (this.partial && this.onOwnPromptNow()) {
          this.stop("own-command");
          return;
        }
        this.partial = false;
        this.armQuiet();
        return;
      case "erase":
        if (data === "\x15") this.partial = false; // Ctrl+U empties the line
        this.armQuiet();
        return;
      case "edit":
        this.partial = true;
        this.armQuiet();
        return;
    }
  }

  /** The user's Stop control; also the shell's end, the session's end and the tab closing. */
  stop(reason: StopReason): void {
    if (!this.active) return;
    this.finish("stopped", reason);
  }

  /** "Keep waiting" after the long-wait question. */
  keepWaiting(): void {
    if (this.phase !== "asking") return;
    this.startWaiting();
    this.judge();
  }

  /** Whether the type-now control may type: never into a full-screen program or after the user's own text. */
  canTypeNow(): boolean {
    if (!this.active) return false;
    const s = this.opts.screen;
    return !s.alternateScreen() && !this.partial && s.cursorLine().after.trim() === "";
  }

  /**
   * Types the next line without waiting for the prompt, at the user's word.
   * In another shell this is the user saying the run goes on there: its
   * prompt becomes the run's own.
   */
  typeNow(): void {
    if (!this.canTypeNow()) return;
    const before = this.opts.screen.cursorLine().before;
    if (this.phase === "foreign" || this.shape === null) this.shape = promptShape(before);
    this.typeNext();
  }

  private onOwnPromptNow(): boolean {
    const before = this.opts.screen.cursorLine().before;
    if (this.shape) return onOwnPrompt(before, this.shape);
    // Nothing typed yet: the line began at the start line.
    return before.startsWith(this.emptyPrompt.trimEnd()) || this.emptyPrompt.trim() === "";
  }

  private armQuiet(): void {
    if (this.quietTimer) clearTimeout(this.quietTimer);
    this.quietTimer = setTimeout(() => {
      this.quietTimer = null;
      this.judge();
    }, this.quietMs);
  }

  private startWaiting(): void {
    this.phase = "waiting";
    if (this.askTimer) clearTimeout(this.askTimer);
    this.askTimer = setTimeout(() => {
      this.askTimer = null;
      if (this.phase !== "waiting") return;
      this.phase = "asking";
      this.report();
    }, this.askAfterMs);
    this.report();
  }

  /** Looks at the quiet screen and types the next line when the run's own prompt is back, empty. */
  private judge(): void {
    if (this.phase !== "waiting") return;
    const s = this.opts.screen;
    const line = s.cursorLine();
    const alternate = s.alternateScreen();
    let verdict: LineVerdict;
    if (this.typed === 0 && this.startText !== "") verdict = judgeStart(line, alternate);
    else if (this.typed === 0) verdict = judgeLine(line, alternate, null); // listed prompt signs only
    else if (!this.sawLineFeed && !alternate) verdict = "busy"; // the typed line has not run yet
    else verdict = judgeLine(line, alternate, this.shape);

    if (verdict === "ready" && this.partial) {
      // The user typed since the prompt was empty. It is empty again only
      // when the line is back to that prompt, or (the working folder in the
      // prompt may have changed) has no more words than the run's prompt.
      const erased =
        line.before === this.emptyPrompt ||
        (this.shape !== null && line.before.trim().split(/\s+/).length <= this.shape.words);
      if (erased) this.partial = false;
      else verdict = "typed";
    }
    if (verdict === "ready") {
      if (this.shape === null) this.shape = promptShape(line.before);
      this.typeNext();
      return;
    }
    this.waitingFor = verdict;
    if (verdict === "foreign") {
      // Never on its own again: the other shell may end and the run's own
      // prompt come back, and the rest was not meant for it either way.
      this.phase = "foreign";
      if (this.askTimer) clearTimeout(this.askTimer);
      this.askTimer = null;
    }
    this.report();
  }

  private typeNext(): void {
    const line = this.lines[this.typed]!;
    this.emptyPrompt = this.opts.screen.cursorLine().before;
    this.typed += 1;
    this.sawLineFeed = false;
    this.partial = false;
    this.waitingFor = null;
    this.opts.send(encodeLine(line, this.opts.screen.bracketedPaste()));
    if (this.typed >= this.lines.length) {
      this.finish("done", null);
      return;
    }
    this.startWaiting();
  }

  private finish(phase: "done" | "stopped", reason: StopReason | null): void {
    this.phase = phase;
    this.stopReason = reason;
    this.waitingFor = null;
    if (this.quietTimer) clearTimeout(this.quietTimer);
    if (this.askTimer) clearTimeout(this.askTimer);
    this.quietTimer = this.askTimer = null;
    this.report();
  }

  private report(): void {
    this.opts.onStatus(this.status());
  }
}
