// The page's side of the bridge: calls to the program's services, their
// replies, and the program's events. The client knows the message format; a
// transport only moves text (the native window's message handler, or the
// WebSocket of browser mode, see transports.ts). Tests drive the client with a
// fake transport.

import { texts } from "../texts";

/** The failure record every failed call carries. */
export interface ErrorRecord {
  code: string;
  message: string;
  retryable: boolean;
}

/** Code of a call that the page cancelled (the program uses the same code). */
export const CANCELED = "canceled";
/** Code of a call that was lost because the connection to the program ended. */
export const BRIDGE_CLOSED = "bridge_closed";

/** A failed call: the error record the program sent, field for field. */
export class BridgeError extends Error implements ErrorRecord {
  readonly code: string;
  readonly retryable: boolean;

  constructor(code: string, message: string, retryable: boolean) {
    super(message);
    this.name = "BridgeError";
    this.code = code;
    // Error() turns any message into text; keep the value exactly as received.
    this.message = message;
    this.retryable = retryable;
  }
}

export interface CallOptions {
  /** Aborting cancels the call: the promise rejects with code "canceled". */
  signal?: AbortSignal;
}

/** What a transport reports to the client. */
export interface TransportSink {
  /** The transport can carry calls now; calls made before are queued until then. */
  ready(): void;
  /** One message from the program, as text. */
  receive(text: string): void;
  /** The transport is gone for good; `reason` is for logs. */
  closed(reason: string): void;
}

/** Moves message text between page and program. */
export interface Transport {
  /** Starts the transport; it reports through `sink` (ready may come synchronously). */
  connect(sink: TransportSink): void;
  /** Sends one message; only called after `ready`. */
  send(text: string): void;
}

export type EventHandler = (payload: unknown) => void;

interface PendingCall {
  resolve(value: unknown): void;
  reject(err: BridgeError): void;
  /** Detaches the abort listener. */
  release(): void;
}

type State = "connecting" | "ready" | "closed";

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function canceledError(): BridgeError {
  return new BridgeError(CANCELED, texts.canceled, false);
}

function closedError(): BridgeError {
  return new BridgeError(BRIDGE_CLOSED, texts.bridgeClosed, false);
}

export class BridgeClient {
  private state: State = "connecting";
  private nextId = 1;
  /** Calls made before the transport was ready, in order. */
  private queued: { id: number; text: string }[] = [];
  private readonly pending = new Map<number, PendingCall>();
  private readonly handlers = new Map<string, Set<EventHandler>>();

  constructor(private readonly transport: Transport) {
    transport.connect({
      ready: () => this.onReady(),
      receive: (text) => this.onReceive(text),
      closed: () => this.onClosed(),
    });
  }

  /** Whether the transport is still connecting, ready, or closed. */
  get connectionState(): State {
    return this.state;
  }

  /** Calls `svc.method(...args)` in the program and resolves with its result. */
  call(svc: string, method: string, args: readonly unknown[], options: CallOptions = {}): Promise<unknown> {
    const { signal } = options;
    if (signal?.aborted) return Promise.reject(canceledError());
    if (this.state === "closed") return Promise.reject(closedError());

    const id = this.nextId++;
    return new Promise<unknown>((resolve, reject) => {
      // Serialise first: arguments that are not JSON reject here and leave nothing behind.
      const text = JSON.stringify({ t: "call", id, svc, m: method, args });
      const onAbort = () => this.cancel(id);
      this.pending.set(id, {
        resolve,
        reject,
        release: () => signal?.removeEventListener("abort", onAbort),
      });
      signal?.addEventListener("abort", onAbort, { once: true });
      if (this.state === "ready") this.send(text);
      else this.queued.push({ id, text });
    });
  }

  /** Subscribes to an event by name; returns the function that unsubscribes. */
  on(name: string, handler: EventHandler): () => void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    set.add(handler);
    return () => {
      const current = this.handlers.get(name);
      current?.delete(handler);
      if (current?.size === 0) this.handlers.delete(name);
    };
  }

  private cancel(id: number): void {
    const call = this.pending.get(id);
    if (!call) return;
    this.pending.delete(id);
    call.release();
    const queuedAt = this.queued.findIndex((q) => q.id === id);
    if (queuedAt >= 0) {
      // Never sent, so there is nothing to cancel in the program.
      this.queued.splice(queuedAt, 1);
    } else if (this.state === "ready") {
      this.send(JSON.stringify({ t: "cancel", id }));
    }
    call.reject(canceledError());
  }

  private send(text: string): void {
    try {
      this.transport.send(text);
    } catch {
      // A transport that cannot send any more is as good as closed.
      this.onClosed();
    }
  }

  private onReady(): void {
    if (this.state !== "connecting") return;
    this.state = "ready";
    const queued = this.queued;
    this.queued = [];
    for (const q of queued) {
      if (this.state !== "ready") break;
      this.send(q.text);
    }
  }

  private onClosed(): void {
    if (this.state === "closed") return;
    this.state = "closed";
    this.queued = [];
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) {
      call.release();
      call.reject(closedError());
    }
  }

  private onReceive(text: string): void {
    let msg: unknown;
    try {
      msg = JSON.parse(text);
    } catch {
      return; // Not JSON: ignored, as the protocol says.
    }
    if (!isPlainObject(msg)) return;
    if (msg.t === "ret") this.onReturn(msg);
    else if (msg.t === "ev") this.onEvent(msg);
    // Any other message is ignored.
  }

  private onReturn(msg: Record<string, unknown>): void {
    const { id } = msg;
    if (typeof id !== "number") return; // The page only uses integer ids.
    const call = this.pending.get(id);
    if (!call) return; // Cancelled, or not ours.
    let settle: () => void;
    if (isPlainObject(msg.err)) {
      const err = msg.err;
      // Passed on exactly as received; the display rule checks the types.
      const error = new BridgeError(err.code as string, err.message as string, err.retryable as boolean);
      settle = () => call.reject(error);
    } else if ("ok" in msg) {
      settle = () => call.resolve(msg.ok);
    } else {
      return; // Neither a result nor an error record: not a reply we understand.
    }
    this.pending.delete(id);
    call.release();
    settle();
  }

  private onEvent(msg: Record<string, unknown>): void {
    if (typeof msg.name !== "string") return;
    const set = this.handlers.get(msg.name);
    if (!set) return;
    // Copy: a handler may unsubscribe while we iterate.
    for (const handler of [...set]) {
      try {
        handler(msg.payload);
      } catch (err) {
        // One broken subscriber must not keep the event from the others.
        console.error(`bridge: handler for "${msg.name}" failed`, err);
      }
    }
  }
}
