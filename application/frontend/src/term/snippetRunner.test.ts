import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  SnippetRun,
  classifyInput,
  encodeLine,
  isQuestion,
  judgeLine,
  judgeStart,
  prepareLines,
  promptShape,
  type RunStatus,
} from "./snippetRunner";

describe("prepareLines", () => {
  it.each([
    ["CR LF ends, a blank middle line and a trailing end", "ls\r\n\r\npwd\r\n", ["ls", "", "pwd"]],
    ["lone CR", "a\rb", ["a", "b"]],
    ["line feeds trimmed at both ends only", "\n\nx\n\n\ny\n\n", ["x", "", "", "y"]],
    ["control characters removed, tab kept", "echo\x1b[31m hi\x00\x7f\x9b\tthere", ["echo[31m hi\tthere"]],
    ["nothing left", "\r\n\n", []],
  ])("%s", (_name, text, lines) => {
    expect(prepareLines(text)).toEqual(lines);
  });
});

describe("prompt recognition", () => {
  it.each([
    ["Password:", true],
    ["Continue? ", true],
    ["Overwrite [y/N]", true],
    ["Are you sure (yes/no)", true],
    ["user@web:~$", false],
    ["[ok]", false],
  ])("isQuestion(%j) is %s", (text, question) => {
    expect(isQuestion(text)).toBe(question);
  });

  it.each([
    // line before the cursor, text after it, alternate screen, verdict
    ["user@web:~$ ", "", false, "ready"],
    ["root@web:/# ", "", false, "ready"],
    ["~ ❯ ", "", false, "ready"],
    ["web% ", "", false, "ready"], // an unlisted prompt sign, followed by the shell's space
    ["", "", false, "busy"], // no prompt text: waits for one
    ["Password: ", "", false, "busy"],
    ["user@web:~$ ls -l", "", false, "typed"], // the user's half-typed command
    ["user@web:~$ cd /", "", false, "typed"],
    ["user@web:~$ ", "ls", false, "typed"], // typed, then moved the cursor back
    ["user@web:~$ ", "", true, "fullscreen"],
  ])("a run starting at %j|%j (alternate %s) is %s", (before, after, alternate, verdict) => {
    expect(judgeStart({ before, after }, alternate)).toBe(verdict);
  });

  const bash = promptShape("user@web:~$ ")!;
  const zsh = promptShape("web% ")!;
  const bare = promptShape("$ ")!;
  it.each([
    ["same shell, same folder", bash, "user@web:~$ ", "ready"],
    ["same shell after cd", bash, "user@web:/var/log$ ", "ready"],
    ["zsh percent prompt, remembered", zsh, "web% ", "ready"],
    ["percent without the remembered shape", null, "web% ", "busy"],
    ["nested ssh", bash, "user@db:~$ ", "foreign"],
    ["root shell on the same host", bash, "root@web:~# ", "foreign"],
    ["same owner, another prompt sign", bash, "user@web:~# ", "foreign"],
    ["a question", bash, "[sudo] password for user: ", "busy"],
    ["program output without prompt", bash, "Downloading 40%", "busy"],
    ["bare dollar prompt stays the same shell", bare, "$ ", "ready"],
  ])("%s", (_name, shape, before, verdict) => {
    expect(judgeLine({ before, after: "" }, false, shape)).toBe(verdict);
  });

  it("never judges a full-screen program ready", () => {
    expect(judgeLine({ before: "user@web:~$ ", after: "" }, true, bash)).toBe("fullscreen");
  });
});

describe("input from the emulator", () => {
  it.each([
    ["\x1b[12;40R", "reply"], // cursor position report
    ["\x1b[?1;2c", "reply"], // device attributes
    ["\x1b[>0;276;0c", "reply"],
    ["\x1b[<0;10;5M", "reply"], // mouse
    ["\x1b[I", "reply"], // focus
    ["\x1b]11;rgb:1414/1010/1919\x1b\\", "reply"],
    ["\x03", "interrupt"],
    ["\r", "enter"],
    ["\x15", "erase"],
    ["\x7f", "erase"],
    ["l", "edit"],
    ["\x1b[A", "edit"], // history recall puts a command on the line
    ["pasted text", "edit"],
  ])("%j is %s", (data, kind) => {
    expect(classifyInput(data)).toBe(kind);
  });

  it("wraps a line for bracketed paste only when the shell asked", () => {
    expect(encodeLine("ls -l", false)).toBe("ls -l\r");
    expect(encodeLine("ls -l", true)).toBe("\x1b[200~ls -l\x1b[201~\r");
  });
});

/**
 * A pretend terminal: the test sets what the cursor's line shows, and what
 * the runner types lands in `sent`.
 */
function fakeTerminal(start: string) {
  const screen = { before: start, after: "", alternate: false, bracketed: false };
  const sent: string[] = [];
  const statuses: RunStatus[] = [];
  const make = (text: string, options: { askAfterMs?: number } = {}) =>
    new SnippetRun({
      name: "deploy",
      text,
      screen: {
        cursorLine: () => ({ before: screen.before, after: screen.after }),
        alternateScreen: () => screen.alternate,
        bracketedPaste: () => screen.bracketed,
      },
      send: (data) => sent.push(data),
      onStatus: (s) => statuses.push(s),
      ...options,
    });
  return { screen, sent, statuses, make };
}

describe("SnippetRun", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const PROMPT = "user@web:~$ ";

  /** The shell runs the typed line: echo and output (line feeds), then the screen settles on `then`. */
  function shellAnswers(t: ReturnType<typeof fakeTerminal>, run: SnippetRun, then: string, ms = 200) {
    t.screen.before = "";
    run.output(true);
    t.screen.before = then;
    run.output(false);
    vi.advanceTimersByTime(ms);
  }

  it("types each line only after the prompt returns", () => {
    const t = fakeTerminal(PROMPT);
    const run = t.make("make\r\n\r\nmake install\r\n");
    run.start();
    expect(t.sent).toEqual(["make\r"]);

    // Output is still coming (no prompt yet): nothing more is typed.
    t.screen.before = "";
    run.output(true);
    t.screen.before = "compiling";
    run.output(false);
    vi.advanceTimersByTime(1000);
    expect(t.sent).toEqual(["make\r"]);

    t.screen.before = PROMPT;
    run.output(false);
    vi.advanceTimersByTime(100);
    expect(t.sent).toHaveLength(1); // the output must stay quiet for 150 ms first
    vi.advanceTimersByTime(60);
    expect(t.sent).toEqual(["make\r", "\r"]);

    shellAnswers(t, run, PROMPT);
    expect(t.sent).toEqual(["make\r", "\r", "make install\r"]);
    expect(run.status()).toMatchObject({ phase: "done", typed: 3, total: 3 });
  });

  it("waits for a line feed: a prompt still on screen from before the line does not count", () => {
    const t = fakeTerminal(PROMPT);
    const run = t.make("a\nb");
    run.start();
    run.output(false); // the echo of "a", no line feed yet
    vi.advanceTimersByTime(500);
    expect(t.sent).toEqual(["a\r"]);
  });

  it("never types after a half-typed command, the first line included", () => {
    const t = fakeTerminal(`${PROMPT}git comm`);
    const run = t.make("ls\npwd");
    run.start();
    expect(t.sent).toEqual([]);
    expect(run.status().waitingFor).toBe("typed");

    // The user empties the line: the first line goes in.
    run.input("\x15");
    t.screen.before = PROMPT;
    run.output(false);
    vi.advanceTimersByTime(200);
    expect(t.sent).toEqual(["ls\r"]);

    // While waiting, the user types "echo $" at the new prompt: it ends like a prompt but is theirs.
    shellAnswers(t, run, PROMPT, 0);
    run.input("echo $");
    t.screen.before = `${PROMPT}echo $`;
    run.output(false);
    vi.advanceTimersByTime(500);
    expect(t.sent).toEqual(["ls\r"]);

    // They erase it with backspaces: back to the empty prompt, the run goes on.
    for (let i = 0; i < 6; i++) run.input("\x7f");
    t.screen.before = PROMPT;
    run.output(false);
    vi.advanceTimersByTime(200);
    expect(t.sent).toEqual(["ls\r", "pwd\r"]);
  });

  it("never types while a full-screen program holds the screen", () => {
    const t = fakeTerminal(PROMPT);
    const run = t.make("vi notes.txt\necho after");
    run.start();
    t.screen.alternate = true;
    t.screen.before = "~ $ # looks like a prompt in the editor";
    run.output(true);
    vi.advanceTimersByTime(5000);
    expect(t.sent).toEqual(["vi notes.txt\r"]);
    expect(run.status().waitingFor).toBe("fullscreen");
    expect(run.canTypeNow()).toBe(false);
    run.typeNow();
    expect(t.sent).toHaveLength(1);

    // The editor quits; the shell's prompt is back.
    t.screen.alternate = false;
    t.screen.before = PROMPT;
    run.output(true);
    vi.advanceTimersByTime(200);
    expect(t.sent).toEqual(["vi notes.txt\r", "echo after\r"]);
  });

  it("stops typing when another shell's prompt appears, even after that shell ends", () => {
    const t = fakeTerminal(PROMPT);
    const run = t.make("ssh db\nuptime\nsudo reboot");
    run.start();
    shellAnswers(t, run, "user@db:~$ ");
    expect(t.sent).toEqual(["ssh db\r"]);
    expect(run.status().phase).toBe("foreign");

    // The nested session drops and the outer prompt comes back: still nothing typed.
    shellAnswers(t, run, PROMPT);
    vi.advanceTimersByTime(120_000);
    expect(t.sent).toEqual(["ssh db\r"]);
    expect(run.active).toBe(true);

    // Only the user can send the rest on, and then into the shell they chose.
    t.screen.before = "user@db:~$ ";
    run.typeNow();
    expect(t.sent).toEqual(["ssh db\r", "uptime\r"]);
    shellAnswers(t, run, "user@db:~$ ");
    expect(t.sent).toEqual(["ssh db\r", "uptime\r", "sudo reboot\r"]);
  });

  it("keeps waiting through a question and the user's answer to it", () => {
    const t = fakeTerminal(PROMPT);
    const run = t.make("sudo apt update\nls");
    run.start();
    shellAnswers(t, run, "[sudo] password for user: ");
    expect(run.status().waitingFor).toBe("busy");
    run.input("secret");
    run.input("\r");
    expect(run.active).toBe(true);
    shellAnswers(t, run, PROMPT);
    expect(t.sent).toEqual(["sudo apt update\r", "ls\r"]);
  });

  it.each([
    ["Ctrl+C", (run: SnippetRun) => run.input("\x03"), "interrupt"],
    ["the Stop control", (run: SnippetRun) => run.stop("user"), "user"],
    ["the shell exiting", (run: SnippetRun) => run.stop("exited"), "exited"],
    [
      "a command of the user's own",
      (run: SnippetRun, t: ReturnType<typeof fakeTerminal>) => {
        run.input("htop");
        t.screen.before = `${PROMPT}htop`;
        run.input("\r");
      },
      "own-command",
    ],
  ])("%s ends the run and nothing more is typed", (_name, act, reason) => {
    const t = fakeTerminal(PROMPT);
    const run = t.make("sleep 5\nrm -rf build\nmake");
    run.start();
    t.screen.before = "";
    run.output(true);
    act(run, t);
    t.screen.before = PROMPT;
    run.output(true);
    vi.advanceTimersByTime(1000);
    expect(t.sent).toEqual(["sleep 5\r"]);
    expect(run.status()).toMatchObject({ phase: "stopped", stopReason: reason });
  });

  it("does not take the emulator's own replies for the user typing", () => {
    const t = fakeTerminal(PROMPT);
    const run = t.make("a\nb");
    run.start();
    run.input("\x1b[24;1R");
    run.input("\x1b[<0;3;4m");
    shellAnswers(t, run, PROMPT);
    expect(t.sent).toEqual(["a\r", "b\r"]);
  });

  it("asks after a long wait; keep waiting, or type the next line at the user's word", () => {
    const t = fakeTerminal(PROMPT);
    const run = t.make("./long-job\nnext", { askAfterMs: 30_000 });
    run.start();
    shellAnswers(t, run, "working...");
    vi.advanceTimersByTime(30_000);
    expect(run.status().phase).toBe("asking");

    run.keepWaiting();
    expect(run.status().phase).toBe("waiting");
    vi.advanceTimersByTime(29_000);
    expect(run.status().phase).toBe("waiting");
    vi.advanceTimersByTime(2_000);
    expect(run.status().phase).toBe("asking");

    t.screen.before = "";
    run.typeNow();
    expect(t.sent).toEqual(["./long-job\r", "next\r"]);
    expect(run.status().phase).toBe("done");
  });

  it("starts at a line without prompt text only on a listed prompt sign or the user's word", () => {
    const t = fakeTerminal("");
    const run = t.make("id\nid");
    run.start();
    t.screen.before = "web% ";
    run.output(false);
    vi.advanceTimersByTime(500);
    expect(t.sent).toEqual([]); // "%" was never seen as this run's prompt
    t.screen.before = "web> ";
    run.output(false);
    vi.advanceTimersByTime(200);
    expect(t.sent).toEqual(["id\r"]);
  });

  it("recognises a percent prompt once the run started at one", () => {
    const t = fakeTerminal("web% ");
    const run = t.make("id\nid");
    run.start();
    shellAnswers(t, run, "web% ");
    expect(t.sent).toEqual(["id\r", "id\r"]);
  });

  it("types in bracketed paste when the shell asked for it", () => {
    const t = fakeTerminal(PROMPT);
    t.screen.bracketed = true;
    t.make("echo hi").start();
    expect(t.sent).toEqual(["\x1b[200~echo hi\x1b[201~\r"]);
  });

  it("reports its progress with the snippet's name", () => {
    const t = fakeTerminal(PROMPT);
    t.make("a\nb").start();
    expect(t.statuses.at(-1)).toMatchObject({ name: "deploy", typed: 1, total: 2, phase: "waiting" });
  });
});
