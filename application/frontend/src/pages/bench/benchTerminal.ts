// A terminal of the bench run: an emulator on the page, fed from the page's
// terminal socket like a terminal tab. The run types into it and watches what
// the emulator has processed, so every measured byte has been through the
// same path as in a tab.

import { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";
import { TermService } from "../../bridge/generated";
import { fontReady, openEmulator } from "../../term/emulator";
import { getTermSocket } from "../../term/runtime";
import type { TermSocket } from "../../term/socket";

/** Called with each piece of output once the emulator has processed it, and the time it did. */
export type OutputListener = (text: string, bytes: number, at: number) => void;

export class BenchTerminal {
  private readonly listeners = new Set<OutputListener>();
  // latin1 maps every byte to one character: markers are ASCII and nothing else is read.
  private readonly decoder = new TextDecoder("latin1");
  private closed = false;

  private constructor(
    readonly id: string,
    private readonly term: Terminal,
    private readonly socket: TermSocket,
  ) {}

  /** Makes the emulator in `host`, opens a shell on the session at its size and attaches it. */
  static async open(host: HTMLElement, sessionId: string, dark: boolean): Promise<BenchTerminal> {
    await fontReady();
    const { term } = openEmulator(host, { fontSize: 12, dark });
    const fit = new FitAddon();
    term.loadAddon(fit);
    try {
      fit.fit();
    } catch {
      // Not measurable: the emulator's default size will do for a benchmark.
    }
    let id: string;
    try {
      id = await TermService.Open(sessionId, term.cols, term.rows);
    } catch (err) {
      term.dispose();
      throw err;
    }
    const socket = getTermSocket();
    const bench = new BenchTerminal(id, term, socket);
    await socket.attach(id, {
      write: (payload, processed) =>
        term.write(payload, () => {
          processed();
          bench.emit(payload);
        }),
      size: () => ({ columns: term.cols, rows: term.rows }),
    });
    return bench;
  }

  /** Sends text as if typed. */
  type(text: string): void {
    if (!this.closed) this.socket.input(this.id, text);
  }

  /** Listens to processed output until the returned function is called. */
  listen(listener: OutputListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Detaches and closes the shell; the emulator keeps showing what it printed. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.listeners.clear();
    this.socket.detach(this.id);
    TermService.Close(this.id).catch(() => undefined);
  }

  /** Closes the shell and drops the emulator. */
  dispose(): void {
    this.close();
    this.term.dispose();
  }

  private emit(payload: Uint8Array): void {
    if (this.listeners.size === 0) return;
    const at = performance.now();
    const text = this.decoder.decode(payload);
    for (const listener of [...this.listeners]) listener(text, payload.length, at);
  }
}
