// One bench run: connect, open two shells, then measure through commands
// typed into the first shell, each followed by a marker (markers.ts). The
// run reaches the program, the shells and the page only through `BenchEnv`,
// so a test can drive it with fakes.

import type { ProcStats } from "../../bridge/generated";
import { MarkerScanner, newRunId, withMarker } from "./markers";
import { mibPerSecond, percentile } from "./numbers";
import type { BenchOptions } from "./options";

/** A shell of the run, as the run uses it. */
export interface BenchShell {
  type(text: string): void;
  /** Calls `listener` with processed output (text, its byte count, the time) until the returned function is called. */
  listen(listener: (text: string, bytes: number, at: number) => void): () => void;
  close(): void;
}

export interface BenchEnv {
  /** Connects the target; resolves with the session id once it is "connected". */
  connect(target: string): Promise<string>;
  disconnect(sessionId: string): Promise<void>;
  openShell(sessionId: string, index: 0 | 1): Promise<BenchShell>;
  stats(): Promise<ProcStats>;
  /** Reports a mark; marks reach the program in the order made, and the promise settles once this one has. */
  mark(name: string): Promise<void>;
  now(): number;
  /** Starts watching the page's frames; the returned function stops and answers the longest gap in ms. */
  watchFrames(): () => number;
  /** Waits `ms` milliseconds. */
  sleep(ms: number): Promise<void>;
}

/** One row of the results: what was measured and its values by name. */
export interface BenchResult {
  name: string;
  values: Record<string, number>;
}

/** A failure of the run, with the stage it happened in. */
export class BenchError extends Error {
  override readonly name = "BenchError";
  constructor(
    readonly stage: string,
    message: string,
  ) {
    super(message);
  }
}

export const MIB = 1024 * 1024;
/** How long the continuous-output stage lets the shell print. */
export const FLOOD_SECONDS = 5;
/** Output of the second shell seen before the loaded echo samples start. */
const LOAD_BEFORE_SAMPLES = 64 * 1024;
/** A line of continuous output: about the width of a terminal, all printable. */
const FLOOD_LINE = "the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ";

/** How long a stage may go without output before the run gives up. */
export const limits = {
  shellStartMs: 30_000,
  /** Writing the file prints nothing until its marker. */
  writeMs: 15 * 60_000,
  silentMs: 60_000,
  echoMs: 10_000,
  quietMs: 150,
};

/** The mark for a result: "bench:NAME key=value …". */
export function markName(result: BenchResult): string {
  const pairs = Object.entries(result.values).map(([key, value]) => `${key}=${roundForMark(value)}`);
  return [`bench:${result.name}`, ...pairs].join(" ");
}

function roundForMark(value: number): string {
  return Number.isInteger(value) ? String(value) : value.toFixed(3);
}

export interface RunCallbacks {
  /** A result is ready (also marked). */
  result(result: BenchResult): void;
  /** The stage now running, for the page to show. */
  stage(name: string): void;
}

/**
 * Runs the whole bench and marks every result, then "bench:done"; on a failure
 * marks "bench:error STAGE: MESSAGE" and rejects with a `BenchError`. The
 * session is disconnected either way.
 */
export async function runBench(options: BenchOptions, env: BenchEnv, callbacks: RunCallbacks): Promise<void> {
  const runId = newRunId();
  const file = `/tmp/shellwick-bench-${runId}`;
  let stage = "connect";
  let sessionId: string | null = null;
  const shells: BenchShell[] = [];
  let fileWritten = false;

  const report = (name: string, values: Record<string, number>) => {
    const result = { name, values };
    void env.mark(markName(result));
    callbacks.result(result);
  };
  const enter = (name: string) => {
    stage = name;
    callbacks.stage(name);
  };
  const stats = async (name: string) => {
    const s = await env.stats();
    report(`stats:${name}`, { rssBytes: s.rssBytes, heapBytes: s.heapBytes, sysBytes: s.sysBytes, tasks: s.tasks });
  };

  try {
    enter("connect");
    const connectStart = env.now();
    sessionId = await env.connect(options.target);
    report("connected", { seconds: (env.now() - connectStart) / 1000 });
    shells.push(await env.openShell(sessionId, 0), await env.openShell(sessionId, 1));
    const [first, second] = shells as [BenchShell, BenchShell];
    const runner = new CommandRunner(runId, env);
    await runner.run(first, "true", limits.shellStartMs);
    await runner.run(second, "true", limits.shellStartMs);
    await stats("connected");

    enter("write");
    const bytes = options.sizeMb * MIB;
    fileWritten = true;
    const write = await runner.run(first, `base64 -w 100 /dev/urandom | head -c ${bytes} > ${file}`, limits.writeMs);
    report("write", { bytes, seconds: write.ms / 1000 });
    await stats("write");

    enter("read");
    const read = await runner.run(first, `cat ${file}`, limits.silentMs, true);
    report("read", { mibps: mibPerSecond(read.bytes, read.ms), seconds: read.ms / 1000, maxFrameGapMs: read.maxFrameGapMs, bytes: read.bytes });
    await stats("read");

    enter("flood");
    // `timeout` ends with 124 when it stopped the command, which is the expected way here.
    const flood = await runner.run(first, `timeout ${FLOOD_SECONDS} yes '${FLOOD_LINE}'; test $? -eq 124`, limits.silentMs, true);
    report("flood", { mibps: mibPerSecond(flood.bytes, flood.ms), seconds: flood.ms / 1000, maxFrameGapMs: flood.maxFrameGapMs, bytes: flood.bytes });
    await stats("flood");

    enter("echo-idle");
    report("echo-idle", summary(await echoSamples(first, options.samples, env)));
    await stats("echo-idle");

    enter("echo-busy");
    await startLoad(second);
    const busy = await echoSamples(first, options.samples, env);
    second.type("\x03");
    await runner.run(second, "true", limits.silentMs);
    report("echo-busy", summary(busy));
    await stats("echo-busy");

    enter("cleanup");
    await runner.run(first, `rm -f ${file}`, limits.silentMs);
    fileWritten = false;
    await stats("cleanup");
    await env.mark("bench:done");
  } catch (err) {
    const message = err instanceof Error ? err.message : String(err);
    const marked = env.mark(`bench:error ${stage}: ${message}`);
    // Leave nothing behind on the server: stop whatever runs and remove the file.
    for (const shell of shells) shell.type("\x03");
    if (fileWritten) shells[0]?.type(`rm -f ${file}\r`);
    await marked;
    throw new BenchError(stage, message);
  } finally {
    if (fileWritten) await env.sleep(200); // lets the removal reach the shell before it closes
    for (const shell of shells) shell.close();
    if (sessionId) await env.disconnect(sessionId).catch(() => undefined);
  }
}

function summary(samples: number[]): Record<string, number> {
  return { medianMs: percentile(samples, 50), p99Ms: percentile(samples, 99), samples: samples.length };
}

interface CommandOutcome {
  ms: number;
  /** Output bytes processed from typing the line to the marker. */
  bytes: number;
  maxFrameGapMs: number;
}

/** Types commands with markers and waits for them; one numbering of steps per run. */
class CommandRunner {
  private step = 0;
  private readonly scanners = new Map<BenchShell, MarkerScanner>();

  constructor(
    private readonly runId: string,
    private readonly env: BenchEnv,
  ) {}

  /**
   * Types `command` and resolves once its marker came back with status 0.
   * Rejects when the status is another, or when no output arrived for
   * `silentLimitMs`. With `frames`, the page's longest frame gap is measured
   * over the same time.
   */
  run(shell: BenchShell, command: string, silentLimitMs: number, frames = false): Promise<CommandOutcome> {
    const step = ++this.step;
    let scanner = this.scanners.get(shell);
    if (!scanner) this.scanners.set(shell, (scanner = new MarkerScanner(this.runId)));
    const markers = scanner;
    const env = this.env;
    return new Promise((resolve, reject) => {
      const start = env.now();
      let bytes = 0;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const stopFrames = frames ? env.watchFrames() : null;
      const finish = (error: Error | null, at: number) => {
        clearTimeout(timer);
        stopListening();
        const maxFrameGapMs = stopFrames ? stopFrames() : 0;
        if (error) reject(error);
        else resolve({ ms: at - start, bytes, maxFrameGapMs });
      };
      const arm = () => {
        clearTimeout(timer);
        timer = setTimeout(
          () => finish(new Error(`The shell printed nothing for ${Math.round(silentLimitMs / 1000)} seconds while running “${command}”.`), env.now()),
          silentLimitMs,
        );
      };
      const stopListening = shell.listen((text, count, at) => {
        bytes += count;
        arm();
        for (const marker of markers.push(text)) {
          if (marker.step !== step) continue;
          if (marker.status === 0) finish(null, at);
          else finish(new Error(`The command “${command}” ended with status ${marker.status}.`), at);
        }
      });
      arm();
      shell.type(`${withMarker(this.runId, step, command)}\r`);
    });
  }
}

/** Resolves with the time of the first processed output that passes `test`; rejects after `limitMs`. */
function nextOutput(shell: BenchShell, test: (text: string) => boolean, limitMs: number): Promise<number> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      stop();
      reject(new Error(`The shell did not echo a typed key within ${limitMs / 1000} seconds.`));
    }, limitMs);
    const stop = shell.listen((text, _bytes, at) => {
      if (!test(text)) return;
      clearTimeout(timer);
      stop();
      resolve(at);
    });
  });
}

/** Waits until the shell has printed nothing for `quietMs` (at most `limitMs`). */
async function quiet(shell: BenchShell, env: BenchEnv, quietMs: number, limitMs: number): Promise<void> {
  let last = env.now();
  const stop = shell.listen(() => {
    last = env.now();
  });
  try {
    const begin = env.now();
    while (env.now() - last < quietMs && env.now() - begin < limitMs) await env.sleep(quietMs / 3);
  } finally {
    stop();
  }
}

/**
 * Echo latency of single keystrokes at the prompt: types "x", times the
 * processed echo, then erases it again with a backspace before the next one.
 */
async function echoSamples(shell: BenchShell, count: number, env: BenchEnv): Promise<number[]> {
  await quiet(shell, env, limits.quietMs, limits.echoMs);
  const samples: number[] = [];
  for (let i = 0; i < count; i++) {
    const echoed = nextOutput(shell, (text) => text.includes("x"), limits.echoMs);
    const typedAt = env.now();
    shell.type("x");
    samples.push((await echoed) - typedAt);
    const erased = nextOutput(shell, () => true, limits.echoMs);
    shell.type("\x7f");
    await erased;
  }
  return samples;
}

/** Starts continuous output in `shell` and waits until it flows. */
async function startLoad(shell: BenchShell): Promise<void> {
  let seen = 0;
  let flowing!: () => void;
  const started = new Promise<void>((resolve) => (flowing = resolve));
  const stop = shell.listen((_text, bytes) => {
    seen += bytes;
    if (seen >= LOAD_BEFORE_SAMPLES) flowing();
  });
  shell.type(`yes '${FLOOD_LINE}'\r`);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const tooLong = new Promise<never>((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error("The second shell did not start its continuous output.")), limits.silentMs);
  });
  try {
    await Promise.race([started, tooLong]);
  } finally {
    clearTimeout(timer);
    stop();
  }
}
