// The page's one terminal socket. All terminals of the page share it: output
// frames come in and are acknowledged once the emulator has processed them,
// input, resizes, attach and release go out. When a working socket drops, the
// page reconnects with a growing pause and attaches its terminals again.

import type { Endpoint } from "../bridge/generated";
import { texts } from "../texts";
import { Op, binaryInput, decodeFrame, encodeFrame, resizePayload, textInput, type OpCode } from "./frames";

/** Where a terminal's output goes: the terminal view. */
export interface TerminalSink {
  /** Shows the bytes; calls `processed` once the emulator has dealt with them. */
  write(payload: Uint8Array, processed: () => void): void;
  /** The emulator's size now. */
  size(): TerminalSize;
}

export interface TerminalSize {
  columns: number;
  rows: number;
}

/** The parts of a browser WebSocket the terminal socket uses. */
export interface BinarySocketLike {
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string | Uint8Array): void;
  close(code?: number, reason?: string): void;
}

export interface TermSocketOptions {
  /** Asks the program where the socket is and for its token. */
  endpoint: () => Promise<Endpoint>;
  /** Opens a socket; a test passes a fake. */
  open?: (url: string) => BinarySocketLike;
}

/**
 * "idle": no socket and none wanted; "connecting": opening or waiting for
 * "ok"; "ready": frames flow; "waiting": the socket dropped or failed, the
 * next attempt is scheduled.
 */
export type TermSocketState = "idle" | "connecting" | "ready" | "waiting";

export interface TermSocketStatus {
  state: TermSocketState;
  /** Why the last attempt failed; null once a socket is ready. */
  problem: string | null;
}

/** A socket that failed before it was ready; the message is for the user. */
export class TermSocketError extends Error {
  override readonly name = "TermSocketError";
}

/** Pause before reconnect attempt number `retries` (counted from 0). */
export function reconnectDelay(retries: number): number {
  return Math.min(1000 * 2 ** retries, 10_000);
}

/** Time a release waits for the program's confirmation. */
export const RELEASE_LIMIT_MS = 2000;
/** Resizes go out this long after the last size change. */
export const RESIZE_DEBOUNCE_MS = 50;

interface TerminalEntry {
  sink: TerminalSink;
  /** Being handed to another window: not attached again on reconnect. */
  releasing: boolean;
  /** The socket generation this terminal was last attached on (0: never). */
  attachedOn: number;
  /** The size the program was last told. */
  sentSize: TerminalSize | null;
  resizeTimer: ReturnType<typeof setTimeout> | null;
}

export class TermSocket {
  private socket: BinarySocketLike | null = null;
  /** Counts sockets that became ready; acknowledgements never cross sockets. */
  private generation = 0;
  private connecting: Promise<void> | null = null;
  private retries = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly terminals = new Map<string, TerminalEntry>();
  /** Release confirmations waited for, by terminal id. */
  private readonly releaseWaiters = new Map<string, () => void>();
  private readonly listeners = new Set<(status: TermSocketStatus) => void>();
  private current: TermSocketStatus = { state: "idle", problem: null };
  private disposed = false;

  constructor(private readonly options: TermSocketOptions) {}

  get status(): TermSocketStatus {
    return this.current;
  }

  /** Calls `listener` on every status change; returns the unsubscribe function. */
  subscribe(listener: (status: TermSocketStatus) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /**
   * Sends output of `termId` to `sink` from now on: registers it, makes sure
   * the socket is ready, then attaches and sends the current size. Rejects
   * with a `TermSocketError` when the socket cannot be opened; the terminal
   * stays registered and is attached when a later attempt succeeds.
   */
  async attach(termId: string, sink: TerminalSink): Promise<void> {
    const previous = this.terminals.get(termId);
    if (previous?.resizeTimer) clearTimeout(previous.resizeTimer);
    const entry: TerminalEntry = { sink, releasing: false, attachedOn: 0, sentSize: null, resizeTimer: null };
    this.terminals.set(termId, entry);
    await this.connect();
    // The socket may have attached it already (a reconnect that raced this call).
    if (this.terminals.get(termId) === entry && entry.attachedOn !== this.generation) this.attachOnSocket(termId, entry);
  }

  /** Typed or pasted text, sent as UTF-8. */
  input(termId: string, text: string): void {
    if (text.length > 0) this.sendFor(termId, Op.Input, textInput(text));
  }

  /** The emulator's binary input: one byte per character. */
  binaryInput(termId: string, data: string): void {
    if (data.length > 0) this.sendFor(termId, Op.Input, binaryInput(data));
  }

  /** A new emulator size; sent once the size has been still for 50 ms. */
  resize(termId: string, columns: number, rows: number): void {
    const entry = this.terminals.get(termId);
    if (!entry || entry.releasing) return;
    if (entry.resizeTimer) clearTimeout(entry.resizeTimer);
    entry.resizeTimer = setTimeout(() => {
      entry.resizeTimer = null;
      if (this.terminals.get(termId) === entry) this.sendSize(termId, entry, { columns, rows });
    }, RESIZE_DEBOUNCE_MS);
  }

  /**
   * Stops output of `termId` to this page so another window can take it:
   * waits for the program's confirmation, at most 2 seconds, then forgets the
   * terminal. Frames that arrive meanwhile are still written.
   */
  async release(termId: string): Promise<void> {
    const entry = this.terminals.get(termId);
    if (!entry) return;
    entry.releasing = true;
    if (entry.resizeTimer) clearTimeout(entry.resizeTimer);
    entry.resizeTimer = null;
    if (this.socket && this.current.state === "ready") {
      const confirmed = new Promise<void>((resolve) => {
        const timer = setTimeout(finish, RELEASE_LIMIT_MS);
        const earlier = this.releaseWaiters.get(termId);
        function finish() {
          clearTimeout(timer);
          resolve();
        }
        this.releaseWaiters.set(termId, () => {
          earlier?.();
          finish();
        });
      });
      this.send(Op.Release, termId);
      await confirmed;
      this.releaseWaiters.delete(termId);
    }
    if (this.terminals.get(termId) === entry) this.terminals.delete(termId);
  }

  /** Forgets the terminal here (its tab closed); the program is told through `TermService.Close`. */
  detach(termId: string): void {
    const entry = this.terminals.get(termId);
    if (!entry) return;
    if (entry.resizeTimer) clearTimeout(entry.resizeTimer);
    this.terminals.delete(termId);
  }

  /** Closes the socket for good (the page is going away, or a test ends). */
  dispose(): void {
    this.disposed = true;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    for (const entry of this.terminals.values()) if (entry.resizeTimer) clearTimeout(entry.resizeTimer);
    this.terminals.clear();
    this.resolveReleases();
    const socket = this.socket;
    this.socket = null;
    socket?.close(1000);
    this.setStatus({ state: "idle", problem: null });
  }

  /** Resolves once a socket is ready, opening one when needed. */
  private connect(): Promise<void> {
    if (this.disposed) return Promise.reject(new TermSocketError(texts.termSocketFailed));
    if (this.socket && this.current.state === "ready") return Promise.resolve();
    if (!this.connecting) {
      if (this.retryTimer) clearTimeout(this.retryTimer);
      this.retryTimer = null;
      this.setStatus({ state: "connecting", problem: this.current.problem });
      const attempt = this.openSocket().then(
        () => {
          if (this.connecting === attempt) this.connecting = null;
        },
        (err: unknown) => {
          if (this.connecting === attempt) this.connecting = null;
          this.onAttemptFailed(err);
          throw err;
        },
      );
      this.connecting = attempt;
    }
    return this.connecting;
  }

  private async openSocket(): Promise<void> {
    const { url, token } = await this.options.endpoint();
    if (this.disposed) throw new TermSocketError(texts.termSocketFailed);
    const open = this.options.open ?? ((u: string) => new WebSocket(u) as unknown as BinarySocketLike);
    return new Promise<void>((resolve, reject) => {
      let socket: BinarySocketLike;
      try {
        socket = open(url);
      } catch {
        reject(new TermSocketError(texts.termSocketFailed));
        return;
      }
      socket.binaryType = "arraybuffer";
      let ready = false;
      let failed = false;
      const fail = (text: string) => {
        if (failed) return;
        failed = true;
        try {
          socket.close();
        } catch {
          // Already closed.
        }
        reject(new TermSocketError(text));
      };
      socket.onopen = () => socket.send(token);
      socket.onmessage = (ev) => {
        if (ready) {
          this.onFrame(socket, ev.data);
        } else if (ev.data === "ok" && !failed) {
          ready = true;
          this.onReady(socket);
          resolve();
        }
      };
      socket.onerror = () => {
        // After "ok" the close event that follows does the work.
        if (!ready) fail(texts.termSocketFailed);
      };
      socket.onclose = () => {
        if (ready) this.onDropped(socket);
        else fail(texts.termSocketClosedEarly);
      };
    });
  }

  private onReady(socket: BinarySocketLike): void {
    if (this.disposed) {
      socket.close(1000);
      return;
    }
    this.socket = socket;
    this.generation++;
    this.retries = 0;
    this.setStatus({ state: "ready", problem: null });
    for (const [termId, entry] of this.terminals) {
      if (!entry.releasing) this.attachOnSocket(termId, entry);
    }
  }

  private attachOnSocket(termId: string, entry: TerminalEntry): void {
    entry.attachedOn = this.generation;
    this.send(Op.Attach, termId);
    const size = entry.sink.size();
    // A first attach always states the size; a re-attach only when it changed meanwhile.
    if (!entry.sentSize || entry.sentSize.columns !== size.columns || entry.sentSize.rows !== size.rows) {
      this.sendSize(termId, entry, size);
    }
  }

  private sendSize(termId: string, entry: TerminalEntry, size: TerminalSize): void {
    if (this.send(Op.Resize, termId, resizePayload(size.columns, size.rows))) entry.sentSize = { ...size };
  }

  private onFrame(socket: BinarySocketLike, data: unknown): void {
    if (!(data instanceof ArrayBuffer) && !(data instanceof Uint8Array)) return;
    const frame = decodeFrame(data);
    if (!frame) return;
    if (frame.op === Op.Output) {
      const entry = this.terminals.get(frame.termId);
      if (!entry) return;
      const { termId, seq } = frame;
      entry.sink.write(frame.payload, () => {
        // An acknowledgement belongs to the socket the frame came on.
        if (this.socket === socket) this.send(Op.Ack, termId, undefined, seq);
      });
    } else if (frame.op === Op.Release) {
      this.releaseWaiters.get(frame.termId)?.();
    }
  }

  private onDropped(socket: BinarySocketLike): void {
    if (this.socket !== socket) return;
    this.socket = null;
    // The program detaches a closed socket from all its terminals, so pending releases are done.
    this.resolveReleases();
    if (this.disposed) return;
    if (this.wantsSocket()) this.scheduleReconnect(null);
    else this.setStatus({ state: "idle", problem: null });
  }

  private onAttemptFailed(err: unknown): void {
    if (this.disposed) return;
    const problem = err instanceof TermSocketError ? err.message : texts.termSocketFailed;
    if (this.wantsSocket()) this.scheduleReconnect(problem);
    else this.setStatus({ state: "idle", problem });
  }

  private scheduleReconnect(problem: string | null): void {
    if (this.retryTimer) clearTimeout(this.retryTimer);
    const delay = reconnectDelay(this.retries);
    this.retries++;
    this.setStatus({ state: "waiting", problem });
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (!this.wantsSocket()) {
        this.setStatus({ state: "idle", problem: this.current.problem });
        return;
      }
      // A failure is reported through onAttemptFailed, which schedules the next try.
      this.connect().catch(() => undefined);
    }, delay);
  }

  /** Whether any terminal still needs the socket. */
  private wantsSocket(): boolean {
    for (const entry of this.terminals.values()) if (!entry.releasing) return true;
    return false;
  }

  private resolveReleases(): void {
    const waiters = [...this.releaseWaiters.values()];
    this.releaseWaiters.clear();
    for (const done of waiters) done();
  }

  private sendFor(termId: string, op: OpCode, payload: Uint8Array): void {
    const entry = this.terminals.get(termId);
    if (!entry || entry.releasing) return;
    // Keys typed while the socket is down are not kept: they would arrive out of context.
    this.send(op, termId, payload);
  }

  /** Sends one frame on a ready socket; false when there is none. */
  private send(op: OpCode, termId: string, payload?: Uint8Array, seq = 0): boolean {
    const socket = this.socket;
    if (!socket || this.current.state !== "ready") return false;
    try {
      socket.send(encodeFrame(op, termId, seq, payload));
      return true;
    } catch {
      return false;
    }
  }

  private setStatus(status: TermSocketStatus): void {
    if (status.state === this.current.state && status.problem === this.current.problem) return;
    this.current = status;
    for (const listener of [...this.listeners]) listener(status);
  }
}
