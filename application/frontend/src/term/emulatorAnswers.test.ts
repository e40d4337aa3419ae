import { Terminal } from "@xterm/xterm";
import { describe, expect, it, vi } from "vitest";
import { terminalOptions } from "./emulator";
import { escapeExcerpt, guardTerminal } from "./guard";

const write = (term: Terminal, data: string) => new Promise<void>((resolve) => term.write(data, resolve));

/** The emulator as the page configures it, 80×24, with what it sends back to the program. */
function emulator() {
  const term = new Terminal({ ...terminalOptions(14, true), cols: 80, rows: 24 });
  const sent: string[] = [];
  term.onData((data) => sent.push(data));
  return { term, sent };
}

function row(term: Terminal, y: number): string {
  return term.buffer.active.getLine(y)?.translateToString(true) ?? "";
}

// What programs send while they start (vim, less, tmux, htop, mc, terminal
// probes), with the answer a VT-compatible terminal gives. DECRPM states:
// 0 not recognised, 1 set, 2 reset, 3 permanently set, 4 permanently reset.
const QUERIES: [string, string, string][] = [
  ["DECRQM ANSI insert mode", "\x1b[4$p", "\x1b[4;2$y"],
  ["DECRQM ANSI line feed mode", "\x1b[20$p", "\x1b[20;2$y"],
  ["DECRQM ANSI send/receive, always on", "\x1b[12$p", "\x1b[12;3$y"],
  ["DECRQM DEC cursor keys", "\x1b[?1$p", "\x1b[?1;2$y"],
  ["DECRQM DEC autowrap", "\x1b[?7$p", "\x1b[?7;1$y"],
  ["DECRQM DEC cursor visible", "\x1b[?25$p", "\x1b[?25;1$y"],
  ["DECRQM DEC mouse reporting", "\x1b[?1000$p", "\x1b[?1000;2$y"],
  ["DECRQM DEC SGR mouse", "\x1b[?1006$p", "\x1b[?1006;2$y"],
  ["DECRQM DEC alternate screen", "\x1b[?1049$p", "\x1b[?1049;2$y"],
  ["DECRQM DEC bracketed paste", "\x1b[?2004$p", "\x1b[?2004;2$y"],
  ["DECRQM DEC bracketed paste once set", "\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"],
  ["DECRQM DEC synchronized output", "\x1b[?2026$p", "\x1b[?2026;2$y"],
  ["DECRQM DEC unknown mode", "\x1b[?9999$p", "\x1b[?9999;0$y"],
  ["primary device attributes", "\x1b[c", "\x1b[?1;2c"],
  ["primary device attributes, explicit 0", "\x1b[0c", "\x1b[?1;2c"],
  ["secondary device attributes", "\x1b[>c", "\x1b[>0;276;0c"],
  ["device status", "\x1b[5n", "\x1b[0n"],
  ["cursor position after a move", "\x1b[5;10H\x1b[6n", "\x1b[5;10R"],
  ["extended cursor position", "\x1b[3;7H\x1b[?6n", "\x1b[?3;7R"],
  ["window size in cells", "\x1b[18t", "\x1b[8;24;80t"],
  ["DECRQSS graphic rendition", "\x1bP$qm\x1b\\", "\x1bP1$r0m\x1b\\"],
  ["title stack push and pop say nothing", "\x1b[22;0t\x1b[23;0t", ""],
];

describe("answers to what programs ask at start", () => {
  it.each(QUERIES)("%s", async (_name, query, answer) => {
    const { term, sent } = emulator();
    await write(term, query);
    expect(sent.join("")).toBe(answer);
  });

  it("a full-screen program's start-up burst is answered in order and the screen drawn after it", async () => {
    const { term, sent } = emulator();
    // The order vim 9 uses: terminal probes mixed with screen set-up.
    await write(term, "\x1b[?1049h\x1b[22;0;0t\x1b[>4;2m\x1b[?1h\x1b=\x1b[?2004h\x1b[1;24r\x1b[?12h\x1b[?12l\x1b[22;2t\x1b[22;1t\x1b[27m\x1b[23m\x1b[29m\x1b[m\x1b[H\x1b[2J\x1b[?25l\x1b[2;1H~\x1b[?12$p\x1b[?25$p\x1b[>c\x1b[1;1H\"x\" [New]\x1b[?25h");
    expect(sent.join("")).toBe("\x1b[?12;2$y\x1b[?25;2$y\x1b[>0;276;0c");
    expect(row(term, 0)).toBe('"x" [New]');
    expect(row(term, 1)).toBe("~");
    expect(term.buffer.active.type).toBe("alternate");
  });
});

describe("a guarded terminal", () => {
  it("goes on parsing after a handler throws, reports once with the chunk's position", async () => {
    const term = new Terminal({ cols: 40, rows: 5, allowProposedApi: true });
    const report = vi.fn();
    const guard = guardTerminal(term, { report });
    expect(guard.parse).toBe(true);
    // Any sequence handler that throws stands for the emulator's own faults.
    term.parser.registerCsiHandler({ final: "z" }, () => {
      throw new ReferenceError("s is not defined");
    });
    await write(term, "first\r\n");
    await write(term, "bad\x1b[1zlost\r\n");
    await write(term, "\x1b[2zagain\r\n");
    // The rest of a chunk that threw is dropped, its line end with it.
    await write(term, "\r\nafter");
    expect([0, 1, 2, 3].map((y) => row(term, y))).toEqual(["first", "bad", "after", ""]);
    expect(guard.faults()).toBe(2);
    expect(report).toHaveBeenCalledTimes(1);
    const [what, fault] = report.mock.calls[0] ?? [];
    expect(what).toBe("parse");
    expect(fault).toMatchObject({ offset: 7, length: 13, excerpt: "bad\\e[1zlost\\x0d\\x0a" });
    expect(fault.error).toBeInstanceOf(ReferenceError);
  });

  it("starts the next chunk with a clean parser", async () => {
    const term = new Terminal({ cols: 40, rows: 5, allowProposedApi: true });
    guardTerminal(term, { report: () => undefined });
    term.parser.registerCsiHandler({ final: "z" }, () => {
      throw new Error("fault");
    });
    // The throw leaves the parser inside an OSC string that never ended.
    await write(term, "\x1b[z\x1b]0;title");
    await write(term, "shown");
    expect(row(term, 0)).toBe("shown");
  });

  it("without the guard, one throw stops the terminal for good", async () => {
    const term = new Terminal({ cols: 40, rows: 5, allowProposedApi: true });
    term.parser.registerCsiHandler({ final: "z" }, () => {
      throw new Error("fault");
    });
    const errors: unknown[] = [];
    const catcher = (error: unknown) => errors.push(error);
    process.on("uncaughtException", catcher);
    try {
      term.write("\x1b[z");
      let done = false;
      term.write("after", () => (done = true));
      await new Promise((resolve) => setTimeout(resolve, 50));
      expect(errors).toHaveLength(1);
      expect(done).toBe(false);
      expect(row(term, 0)).toBe("");
    } finally {
      process.off("uncaughtException", catcher);
    }
  });

  it.each([
    ["plain text", "plain text"],
    ["\x1b[?2004h\r\n", "\\e[?2004h\\x0d\\x0a"],
    ["\x7f\x9b", "\\x7f\\x9b"],
  ])("escapes %j for the log", (data, shown) => {
    expect(escapeExcerpt(data)).toBe(shown);
  });
});
