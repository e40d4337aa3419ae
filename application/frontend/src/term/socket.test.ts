import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Op, decodeFrame, encodeFrame, type Frame } from "./frames";
import { TermSocket, reconnectDelay, type BinarySocketLike, type TerminalSink } from "./socket";

const URL = "ws://127.0.0.1:5000/term";
const TOKEN = "ab".repeat(32);
const T1 = "111111111111111111111111";
const T2 = "222222222222222222222222";

/** A WebSocket stand-in: the test plays the program's side. */
class FakeSocket implements BinarySocketLike {
  binaryType = "blob";
  onopen: BinarySocketLike["onopen"] = null;
  onmessage: BinarySocketLike["onmessage"] = null;
  onclose: BinarySocketLike["onclose"] = null;
  onerror: BinarySocketLike["onerror"] = null;
  texts: string[] = [];
  frames: Frame[] = [];
  closed = false;

  constructor(readonly url: string) {}

  send(data: string | Uint8Array): void {
    if (this.closed) throw new Error("send on a closed socket");
    if (typeof data === "string") {
      this.texts.push(data);
    } else {
      const frame = decodeFrame(data);
      if (!frame) throw new Error("the page sent a short frame");
      // Copy: the payload is a view into the sent buffer.
      this.frames.push({ ...frame, payload: Uint8Array.from(frame.payload) });
    }
  }
  close(): void {
    this.closed = true;
  }

  // The program's side.
  open(): void {
    this.onopen?.({});
  }
  say(data: unknown): void {
    this.onmessage?.({ data });
  }
  output(termId: string, seq: number, text: string): void {
    this.say(encodeFrame(Op.Output, termId, seq, new TextEncoder().encode(text)).buffer);
  }
  confirmRelease(termId: string): void {
    this.say(encodeFrame(Op.Release, termId).buffer);
  }
  fail(): void {
    this.onerror?.({});
    this.drop(1006);
  }
  drop(code = 1006): void {
    this.closed = true;
    this.onclose?.({ code, reason: "" });
  }
  /** The frames sent, in short form: "attach T1", "resize T1 80x24", "ack T1 3", "input T1 ls". */
  log(): string[] {
    return this.frames.map(frameSummary);
  }
}

function frameSummary(frame: Frame): string {
  const id = frame.termId === T1 ? "T1" : frame.termId === T2 ? "T2" : frame.termId;
  switch (frame.op) {
    case Op.Attach:
      return `attach ${id}`;
    case Op.Release:
      return `release ${id}`;
    case Op.Ack:
      return `ack ${id} ${frame.seq}`;
    case Op.Input:
      return `input ${id} ${new TextDecoder().decode(frame.payload)}`;
    case Op.Resize: {
      const view = new DataView(frame.payload.buffer, frame.payload.byteOffset, frame.payload.byteLength);
      return `resize ${id} ${view.getUint16(0, true)}x${view.getUint16(2, true)}`;
    }
    default:
      return `op${frame.op} ${id}`;
  }
}

/** A terminal view stand-in: keeps what it was given and lets the test decide when it is processed. */
class FakeView implements TerminalSink {
  written: string[] = [];
  pending: (() => void)[] = [];
  columns = 80;
  rows = 24;

  write(payload: Uint8Array, processed: () => void): void {
    this.written.push(new TextDecoder().decode(payload));
    this.pending.push(processed);
  }
  size() {
    return { columns: this.columns, rows: this.rows };
  }
  processAll(): void {
    for (const done of this.pending.splice(0)) done();
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const endpoint = vi.fn(async () => ({ url: URL, token: TOKEN }));
  const term = new TermSocket({
    endpoint,
    open: (url) => {
      const socket = new FakeSocket(url);
      sockets.push(socket);
      return socket;
    },
  });
  const last = () => sockets[sockets.length - 1]!;
  /** Lets the endpoint promise settle so the socket gets opened. */
  const settle = () => vi.advanceTimersByTimeAsync(0);
  /** Opens the newest socket and answers the token. */
  const authenticate = async () => {
    await settle();
    last().open();
    last().say("ok");
    await settle();
  };
  return { term, sockets, endpoint, last, settle, authenticate };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("connecting", () => {
  it("sends the token on open, then attaches with the current size once ok arrives", async () => {
    const { term, sockets, last, settle } = setup();
    const view = new FakeView();
    let attached = false;
    const attaching = term.attach(T1, view).then(() => (attached = true));
    await settle();

    expect(sockets.map((s) => s.url)).toEqual([URL]);
    expect(last().binaryType).toBe("arraybuffer");
    expect(last().texts).toEqual([]);
    last().open();
    expect(last().texts).toEqual([TOKEN]);
    expect(last().frames).toEqual([]);
    expect(attached).toBe(false);

    last().say("ok");
    await attaching;
    expect(last().log()).toEqual(["attach T1", "resize T1 80x24"]);
    expect(term.status).toEqual({ state: "ready", problem: null });
  });

  it("shares one socket among terminals attached at the same time", async () => {
    const { term, sockets, endpoint, authenticate } = setup();
    const first = term.attach(T1, new FakeView());
    const second = term.attach(T2, new FakeView());
    await authenticate();
    await Promise.all([first, second]);
    expect(sockets).toHaveLength(1);
    expect(endpoint).toHaveBeenCalledTimes(1);
    expect(sockets[0]!.log()).toEqual(["attach T1", "resize T1 80x24", "attach T2", "resize T2 80x24"]);

    const view3 = new FakeView();
    view3.columns = 132;
    await term.attach("333333333333333333333333", view3);
    expect(sockets).toHaveLength(1);
    expect(sockets[0]!.log().slice(-1)).toEqual(["resize 333333333333333333333333 132x24"]);
  });

  it.each([
    ["fails", (s: FakeSocket) => s.fail(), "Could not open the terminal connection. Reconnect and try again."],
    [
      "closes",
      (s: FakeSocket) => s.drop(1008),
      "The terminal connection closed before it was ready. Reconnect and try again.",
    ],
    [
      "closes after the token without ok",
      (s: FakeSocket) => {
        s.open();
        s.say("no");
        s.drop(1008);
      },
      "The terminal connection closed before it was ready. Reconnect and try again.",
    ],
  ])("reports a socket that %s before it is ready", async (_name, end, text) => {
    const { term, last, settle } = setup();
    const attaching = term.attach(T1, new FakeView());
    const outcome = attaching.then(
      () => "attached",
      (err: Error) => err.message,
    );
    await settle();
    end(last());
    expect(await outcome).toBe(text);
    expect(term.status.problem).toBe(text);
    expect(last().frames).toEqual([]);
  });

  it("passes on a failed endpoint call", async () => {
    const failure = Object.assign(new Error("Shellwick is shutting down."), { code: "internal" });
    const term = new TermSocket({ endpoint: () => Promise.reject(failure), open: () => new FakeSocket(URL) });
    await expect(term.attach(T1, new FakeView())).rejects.toBe(failure);
  });
});

describe("output and acknowledgements", () => {
  it("acknowledges each output frame with its sequence number only after the view processed it", async () => {
    const { term, last, authenticate } = setup();
    const view = new FakeView();
    const attaching = term.attach(T1, view);
    await authenticate();
    await attaching;
    const socket = last();
    socket.frames = [];

    socket.output(T1, 1, "hello ");
    socket.output(T1, 2, "world");
    expect(view.written).toEqual(["hello ", "world"]);
    expect(socket.log()).toEqual([]);

    view.pending.shift()!();
    expect(socket.log()).toEqual(["ack T1 1"]);
    view.pending.shift()!();
    expect(socket.log()).toEqual(["ack T1 1", "ack T1 2"]);
  });

  it("routes output by terminal id and ignores what is not output for a known terminal", async () => {
    const { term, last, authenticate } = setup();
    const one = new FakeView();
    const two = new FakeView();
    const attaching = Promise.all([term.attach(T1, one), term.attach(T2, two)]);
    await authenticate();
    await attaching;
    const socket = last();

    socket.output(T2, 1, "for two");
    socket.output("999999999999999999999999", 1, "for nobody");
    socket.say(new Uint8Array([1, 2, 3]).buffer); // too short
    socket.say(encodeFrame(Op.Input, T1, 0, new Uint8Array([65])).buffer); // not a code the page reads
    socket.say("a text message");
    socket.output(T1, 1, "for one");

    expect(one.written).toEqual(["for one"]);
    expect(two.written).toEqual(["for two"]);
  });

  it("sends typed text as UTF-8 and binary input byte for byte", async () => {
    const { term, last, authenticate } = setup();
    const attaching = term.attach(T1, new FakeView());
    await authenticate();
    await attaching;
    last().frames = [];

    term.input(T1, "ls -l\r");
    term.input(T1, "");
    term.binaryInput(T1, "\x1b[M !!");
    term.input(T2, "not attached");
    expect(last().log()).toEqual(["input T1 ls -l\r", "input T1 \x1b[M !!"]);
  });

  it("sends one resize 50 ms after the last size change", async () => {
    const { term, last, authenticate } = setup();
    const attaching = term.attach(T1, new FakeView());
    await authenticate();
    await attaching;
    last().frames = [];

    term.resize(T1, 100, 30);
    await vi.advanceTimersByTimeAsync(30);
    term.resize(T1, 120, 40);
    await vi.advanceTimersByTimeAsync(49);
    expect(last().log()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(last().log()).toEqual(["resize T1 120x40"]);
  });
});

describe("reconnecting", () => {
  it("waits 1 s after a ready socket drops, then attaches every terminal again", async () => {
    const { term, sockets, authenticate } = setup();
    const one = new FakeView();
    const two = new FakeView();
    const attaching = Promise.all([term.attach(T1, one), term.attach(T2, two)]);
    await authenticate();
    await attaching;

    sockets[0]!.drop();
    expect(term.status.state).toBe("waiting");
    await vi.advanceTimersByTimeAsync(999);
    expect(sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets).toHaveLength(2);

    await authenticate();
    // Same sizes as before: the program already has them.
    expect(sockets[1]!.log()).toEqual(["attach T1", "attach T2"]);
    sockets[1]!.output(T1, 1, "again");
    expect(one.written).toEqual(["again"]);
    expect(term.status.state).toBe("ready");
  });

  it("tells the program a size that changed while the socket was down", async () => {
    const { term, sockets, authenticate } = setup();
    const view = new FakeView();
    const attaching = term.attach(T1, view);
    await authenticate();
    await attaching;

    sockets[0]!.drop();
    view.columns = 100;
    term.resize(T1, 100, 24); // goes nowhere: no socket
    await vi.advanceTimersByTimeAsync(1000);
    await authenticate();
    expect(sockets[1]!.log()).toEqual(["attach T1", "resize T1 100x24"]);
  });

  it("backs off 1, 2, 4, 8, then 10 s at most between attempts, and starts over after success", async () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(reconnectDelay)).toEqual([1000, 2000, 4000, 8000, 10000, 10000, 10000]);

    const { term, sockets, authenticate, settle } = setup();
    const attaching = term.attach(T1, new FakeView());
    await authenticate();
    await attaching;
    sockets[0]!.drop();

    const waits: number[] = [];
    for (let attempt = 0; attempt < 6; attempt++) {
      const before = sockets.length;
      let waited = 0;
      while (sockets.length === before) {
        await vi.advanceTimersByTimeAsync(250);
        waited += 250;
      }
      waits.push(waited);
      await settle();
      sockets[sockets.length - 1]!.fail();
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 10000, 10000]);

    // A success resets the count: the next drop waits 1 s again.
    await vi.advanceTimersByTimeAsync(10_000);
    await authenticate();
    expect(term.status.state).toBe("ready");
    const count = sockets.length;
    sockets[count - 1]!.drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets).toHaveLength(count + 1);
  });

  it("never acknowledges an old socket's frame on the new socket", async () => {
    const { term, sockets, authenticate } = setup();
    const view = new FakeView();
    const attaching = term.attach(T1, view);
    await authenticate();
    await attaching;

    sockets[0]!.output(T1, 7, "late");
    sockets[0]!.drop();
    await vi.advanceTimersByTimeAsync(1000);
    await authenticate();
    view.processAll();
    expect(sockets[1]!.log()).toEqual(["attach T1"]);
  });

  it("does not reconnect once no terminal needs the socket, and reconnects on the next attach", async () => {
    const { term, sockets, authenticate } = setup();
    const attaching = term.attach(T1, new FakeView());
    await authenticate();
    await attaching;
    term.detach(T1);
    sockets[0]!.drop();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(sockets).toHaveLength(1);
    expect(term.status.state).toBe("idle");

    const again = term.attach(T2, new FakeView());
    await authenticate();
    await again;
    expect(sockets).toHaveLength(2);
    expect(sockets[1]!.log()).toEqual(["attach T2", "resize T2 80x24"]);
  });

  it("keeps trying after a first attempt that failed, and attaches when one succeeds", async () => {
    const { term, sockets, last, settle, authenticate } = setup();
    const attaching = term.attach(T1, new FakeView());
    await settle();
    last().fail();
    await expect(attaching).rejects.toThrow("Could not open the terminal connection");

    await vi.advanceTimersByTimeAsync(1000);
    await authenticate();
    expect(sockets).toHaveLength(2);
    expect(sockets[1]!.log()).toEqual(["attach T1", "resize T1 80x24"]);
  });
});

describe("releasing", () => {
  async function attachedPair() {
    const ctx = setup();
    const view = new FakeView();
    const attaching = Promise.all([ctx.term.attach(T1, view), ctx.term.attach(T2, new FakeView())]);
    await ctx.authenticate();
    await attaching;
    ctx.last().frames = [];
    return { ...ctx, view };
  }

  it("waits for the program's release frame, still writing output that arrives meanwhile", async () => {
    const { term, last, view } = await attachedPair();
    let released = false;
    const releasing = term.release(T1).then(() => (released = true));
    expect(last().log()).toEqual(["release T1"]);

    last().output(T1, 5, "last words");
    await vi.advanceTimersByTimeAsync(10);
    expect(released).toBe(false);
    expect(view.written).toEqual(["last words"]);

    last().confirmRelease(T1);
    await releasing;
    // Forgotten once released: no more output, input or resizes for it.
    last().output(T1, 6, "too late");
    term.input(T1, "x");
    expect(view.written).toEqual(["last words"]);
    expect(last().log()).toEqual(["release T1"]);
  });

  it("gives up waiting after 2 seconds", async () => {
    const { term, view, last } = await attachedPair();
    let released = false;
    const releasing = term.release(T1).then(() => (released = true));
    await vi.advanceTimersByTimeAsync(1999);
    expect(released).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await releasing;
    last().output(T1, 9, "ignored");
    expect(view.written).toEqual([]);
  });

  it("ends the wait when the socket drops, and leaves the released terminal out of the re-attach", async () => {
    const { term, sockets, authenticate } = await attachedPair();
    const releasing = term.release(T1);
    sockets[0]!.drop();
    await releasing;

    await vi.advanceTimersByTimeAsync(1000);
    await authenticate();
    expect(sockets[1]!.log()).toEqual(["attach T2"]);
  });

  it("ignores a release confirmation for another terminal", async () => {
    const { term, last } = await attachedPair();
    let released = false;
    const releasing = term.release(T1).then(() => (released = true));
    last().confirmRelease(T2);
    await vi.advanceTimersByTimeAsync(100);
    expect(released).toBe(false);
    last().confirmRelease(T1);
    await releasing;
    expect(released).toBe(true);
  });
});
