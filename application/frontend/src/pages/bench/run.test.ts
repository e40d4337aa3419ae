import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { limits, runBench, type BenchEnv, type BenchShell } from "./run";

type Listener = (text: string, bytes: number, at: number) => void;

/**
 * A shell that answers the run's typed lines like a POSIX shell would: it
 * echoes the line, prints what `outputs` gives for the command and then the
 * marker with the status `statuses` gives (0 otherwise); a typed key is echoed.
 */
class FakeShell implements BenchShell {
  typed: string[] = [];
  closed = false;
  private readonly listeners = new Set<Listener>();

  constructor(
    private readonly statuses: (command: string) => number,
    private readonly outputs: (command: string) => string[],
  ) {}

  type(text: string): void {
    this.typed.push(text);
    const line = /^(.*); echo "swb-(\w+)"'-(\d+)-'\$\?'-end'\r$/.exec(text);
    if (line) {
      const [, command, runId, step] = line;
      this.printLater([`${text.slice(0, -1)}\r\n`, ...this.outputs(command!), `swb-${runId}-${step}-${this.statuses(command!)}-end\r\n`, "$ "]);
    } else if (text === "x") this.printLater(["x"]);
    else if (text === "\x7f") this.printLater(["\b \b"]);
    else if (text.startsWith("yes ")) this.printLater(Array(40).fill("y".repeat(4096)));
  }

  listen(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  close(): void {
    this.closed = true;
  }

  private printLater(pieces: string[]): void {
    setTimeout(() => {
      for (const piece of pieces) for (const listener of [...this.listeners]) listener(piece, piece.length, performance.now());
    }, 1);
  }
}

const fileOutput = Array(8).fill("A".repeat(1000) + "\r\n");

function setup({ statuses = () => 0, connect }: { statuses?: (command: string) => number; connect?: () => Promise<string> } = {}) {
  const marks: string[] = [];
  const shells: FakeShell[] = [];
  const disconnected: string[] = [];
  const env: BenchEnv = {
    connect: connect ?? (() => Promise.resolve("s1")),
    disconnect: async (id) => {
      disconnected.push(id);
    },
    openShell: async () => {
      const shell = new FakeShell(statuses, (command) => (command.startsWith("cat ") ? fileOutput : []));
      shells.push(shell);
      return shell;
    },
    stats: async () => ({ heapBytes: 1, sysBytes: 2, rssBytes: 3, tasks: 4 }),
    mark: async (name) => {
      marks.push(name);
    },
    now: () => performance.now(),
    watchFrames: () => () => 16,
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  };
  return { env, marks, shells, disconnected };
}

const callbacks = { result: () => undefined, stage: () => undefined };
const saved = { ...limits };

describe("a bench run", () => {
  beforeEach(() => {
    Object.assign(limits, { shellStartMs: 300, silentMs: 500, echoMs: 500, quietMs: 5 });
  });
  afterEach(() => {
    Object.assign(limits, saved);
  });

  it("marks every result in order and ends with bench:done", async () => {
    const { env, marks, shells, disconnected } = setup();
    await runBench({ target: "u@h:22", sizeMb: 2, samples: 5 }, env, callbacks);

    expect(marks.map((m) => m.split(" ")[0])).toEqual([
      "bench:connected",
      "bench:stats:connected",
      "bench:write",
      "bench:stats:write",
      "bench:read",
      "bench:stats:read",
      "bench:flood",
      "bench:stats:flood",
      "bench:echo-idle",
      "bench:stats:echo-idle",
      "bench:echo-busy",
      "bench:stats:echo-busy",
      "bench:stats:cleanup",
      "bench:done",
    ]);
    expect(marks.find((m) => m.startsWith("bench:write "))).toMatch(/^bench:write bytes=2097152 seconds=\d+(\.\d+)?$/);
    // The read counts every byte the shell printed for it: the echoed line, the file, the marker, the prompt.
    const read = marks.find((m) => m.startsWith("bench:read "))!;
    const readBytes = Number(/ bytes=(\d+)/.exec(read)![1]);
    expect(readBytes).toBeGreaterThan(8 * 1002);
    expect(readBytes).toBeLessThan(8 * 1002 + 200);
    expect(marks.find((m) => m.startsWith("bench:echo-idle"))).toMatch(/ samples=5$/);
    expect(marks.find((m) => m.startsWith("bench:stats:read"))).toBe("bench:stats:read rssBytes=3 heapBytes=1 sysBytes=2 tasks=4");

    const [first, second] = shells;
    const commands = first!.typed.filter((t) => t.endsWith("\r")).map((t) => t.slice(0, t.indexOf(";")));
    const file = /> (\/tmp\/shellwick-bench-\w+)$/.exec(commands[1]!)![1];
    expect(commands).toEqual([
      "true",
      `base64 -w 100 /dev/urandom | head -c 2097152 > ${file}`,
      `cat ${file}`,
      expect.stringMatching(/^timeout 5 yes '/),
      `rm -f ${file}`,
    ]);
    expect(first!.typed.filter((t) => t === "x")).toHaveLength(10);
    // The second shell printed while the loaded samples ran, and was stopped after them.
    expect(second!.typed.map((t) => t.slice(0, 4))).toEqual(["true", "yes ", "\x03", "true"]);
    expect(shells.every((s) => s.closed)).toBe(true);
    expect(disconnected).toEqual(["s1"]);
  });

  it.each([
    ["writing", (c: string) => (c.startsWith("base64") ? 1 : 0), "write", "ended with status 1"],
    ["reading", (c: string) => (c.startsWith("cat ") ? 2 : 0), "read", "ended with status 2"],
    ["a missing timeout command", (c: string) => (c.startsWith("timeout") ? 127 : 0), "flood", "ended with status 127"],
  ])("ends with bench:error when %s fails, and removes the test file", async (_name, statuses, stage, text) => {
    const { env, marks, shells, disconnected } = setup({ statuses });
    const failure = runBench({ target: "u@h:22", sizeMb: 1, samples: 2 }, env, callbacks);
    await expect(failure).rejects.toMatchObject({ name: "BenchError", stage });
    const last = marks.at(-1)!;
    expect(last.startsWith(`bench:error ${stage}: `)).toBe(true);
    expect(last).toContain(text);
    expect(marks.filter((m) => m === "bench:done")).toEqual([]);
    expect(shells[0]!.typed.at(-1)).toMatch(/^rm -f \/tmp\/shellwick-bench-\w+\r$/);
    expect(shells.every((s) => s.closed)).toBe(true);
    expect(disconnected).toEqual(["s1"]);
  });

  it("ends with bench:error when the shell falls silent", async () => {
    const { env, marks } = setup();
    env.openShell = async () => {
      const mute: BenchShell = { type: () => undefined, listen: () => () => undefined, close: () => undefined };
      return mute;
    };
    await expect(runBench({ target: "u@h:22", sizeMb: 1, samples: 2 }, env, callbacks)).rejects.toMatchObject({ stage: "connect" });
    expect(marks.at(-1)).toMatch(/^bench:error connect: The shell printed nothing/);
  });

  it("ends with bench:error and opens nothing when the connection fails", async () => {
    const { env, marks, shells, disconnected } = setup({ connect: () => Promise.reject(new Error("Access denied.")) });
    await expect(runBench({ target: "u@h:22", sizeMb: 1, samples: 2 }, env, callbacks)).rejects.toMatchObject({ stage: "connect" });
    expect(marks).toEqual(["bench:error connect: Access denied."]);
    expect(shells).toEqual([]);
    expect(disconnected).toEqual([]);
  });
});
