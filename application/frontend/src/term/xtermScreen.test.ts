import { Terminal } from "@xterm/xterm";
import { describe, expect, it } from "vitest";
import { SnippetRun, judgeStart } from "./snippetRunner";
import { feedRun, xtermScreen } from "./xtermScreen";

const write = (term: Terminal, data: string) => new Promise<void>((resolve) => term.write(data, resolve));

describe("the emulator as the runner reads it", () => {
  it("splits the cursor's line at the cursor, so text after it shows", async () => {
    const term = new Terminal({ cols: 60, rows: 5 });
    const screen = xtermScreen(term);
    await write(term, "user@web:~$ echo hi");
    expect(screen.cursorLine()).toEqual({ before: "user@web:~$ echo hi", after: "" });
    await write(term, "\x1b[3D"); // the user moved the cursor back over " hi"
    expect(screen.cursorLine()).toEqual({ before: "user@web:~$ echo", after: " hi" });
    expect(judgeStart(screen.cursorLine(), false)).toBe("typed");
  });

  it("reads a prompt that wrapped over several rows from its first row", async () => {
    const term = new Terminal({ cols: 20, rows: 5 });
    await write(term, "output\r\nuser@a-very-long-hostname:/srv/app$ ");
    expect(xtermScreen(term).cursorLine().before).toBe("user@a-very-long-hostname:/srv/app$ ");
  });

  it("follows the alternate screen and bracketed paste as the program switches them", async () => {
    const term = new Terminal({ cols: 40, rows: 5 });
    const screen = xtermScreen(term);
    expect([screen.alternateScreen(), screen.bracketedPaste()]).toEqual([false, false]);
    await write(term, "\x1b[?2004h\x1b[?1049h");
    expect([screen.alternateScreen(), screen.bracketedPaste()]).toEqual([true, true]);
    await write(term, "\x1b[?1049l\x1b[?2004l");
    expect([screen.alternateScreen(), screen.bracketedPaste()]).toEqual([false, false]);
  });
});

describe("a run on a real emulator", () => {
  /** A pretend shell: echoes each typed line, answers after `delayMs`, then prints its prompt. */
  function shell(term: Terminal, delayMs: number) {
    const typed: string[] = [];
    const send = (data: string) => {
      const line = data.replace(/\r$/, "");
      typed.push(line);
      void write(term, `${line}\r\n`).then(() => {
        setTimeout(() => void write(term, `done ${line}\r\nuser@web:~$ `), delayMs);
      });
    };
    return { typed, send };
  }

  it("types each line only once the prompt is back, through the emulator's own events", async () => {
    const term = new Terminal({ cols: 60, rows: 10 });
    await write(term, "user@web:~$ ");
    const sh = shell(term, 80);
    let run: SnippetRun | null = null;
    const stop = feedRun(term, () => run);
    const done = new Promise<void>((resolve) => {
      run = new SnippetRun({
        name: "t",
        text: "one\ntwo\nthree",
        screen: xtermScreen(term),
        send: sh.send,
        onStatus: (s) => s.phase === "done" && resolve(),
        quietMs: 20,
      });
    });
    run!.start();
    expect(sh.typed).toEqual(["one"]);
    await new Promise((r) => setTimeout(r, 40));
    expect(sh.typed).toEqual(["one"]); // "one" has not answered yet
    await done;
    expect(sh.typed).toEqual(["one", "two", "three"]);
    stop();
  });
});
