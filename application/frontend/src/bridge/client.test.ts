import { afterEach, describe, expect, it, vi } from "vitest";
import { BridgeClient, BridgeError, type Transport, type TransportSink } from "./client";
import { errorText } from "../core/errors";

/** A transport the test drives by hand: it records what the client sends. */
class FakeTransport implements Transport {
  sent: Record<string, unknown>[] = [];
  sink!: TransportSink;
  failSends = false;

  connect(sink: TransportSink): void {
    this.sink = sink;
  }
  send(text: string): void {
    if (this.failSends) throw new Error("gone");
    this.sent.push(JSON.parse(text) as Record<string, unknown>);
  }
  reply(message: unknown): void {
    this.sink.receive(JSON.stringify(message));
  }
  calls(): Record<string, unknown>[] {
    return this.sent.filter((m) => m.t === "call");
  }
}

function readyClient(): { transport: FakeTransport; client: BridgeClient } {
  const transport = new FakeTransport();
  const client = new BridgeClient(transport);
  transport.sink.ready();
  return { transport, client };
}

/** Resolves to "pending" when the promise has not settled after queued work ran. */
async function stateOf(promise: Promise<unknown>): Promise<"pending" | "resolved" | "rejected"> {
  let state: "pending" | "resolved" | "rejected" = "pending";
  promise.then(
    () => (state = "resolved"),
    () => (state = "rejected"),
  );
  await new Promise((resolve) => setTimeout(resolve, 0));
  return state;
}

async function rejection(promise: Promise<unknown>): Promise<BridgeError> {
  try {
    await promise;
  } catch (err) {
    expect(err).toBeInstanceOf(BridgeError);
    return err as BridgeError;
  }
  throw new Error("the call did not fail");
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("calls", () => {
  it("sends the call message and resolves each call with its own result, in any order", async () => {
    const { transport, client } = readyClient();
    const stats = client.call("DiagService", "Stats", []);
    const mark = client.call("DiagService", "Mark", ["boot", 12.5]);

    expect(transport.sent).toEqual([
      { t: "call", id: expect.any(Number), svc: "DiagService", m: "Stats", args: [] },
      { t: "call", id: expect.any(Number), svc: "DiagService", m: "Mark", args: ["boot", 12.5] },
    ]);
    const [first, second] = transport.calls();
    expect(first!.id).not.toEqual(second!.id);

    transport.reply({ t: "ret", id: second!.id, ok: null });
    transport.reply({ t: "ret", id: first!.id, ok: { heapBytes: 1, sysBytes: 2, rssBytes: 3, tasks: 4 } });
    await expect(mark).resolves.toBeNull();
    await expect(stats).resolves.toEqual({ heapBytes: 1, sysBytes: 2, rssBytes: 3, tasks: 4 });
  });

  it.each([
    { name: "an ordinary record", err: { code: "not_found", message: "Gone.", retryable: false } },
    { name: "a retryable record", err: { code: "timeout", message: "Too long.", retryable: true } },
    { name: "a record with a blank message", err: { code: "internal", message: "  ", retryable: false } },
    { name: "a record of the wrong types", err: { code: 7, message: 8, retryable: "yes" } },
  ])("rejects with the error record exactly as received: $name", async ({ err }) => {
    const { transport, client } = readyClient();
    const call = client.call("S", "M", []);
    transport.reply({ t: "ret", id: transport.calls()[0]!.id, err });
    const error = await rejection(call);
    expect(error.code).toBe(err.code);
    expect(error.message).toBe(err.message);
    expect(error.retryable).toBe(err.retryable);
  });

  it("ignores messages it does not understand and still takes the real reply", async () => {
    const { transport, client } = readyClient();
    const call = client.call("S", "M", []);
    const id = transport.calls()[0]!.id as number;
    const junk = [
      "not json",
      "[1,2]",
      "null",
      '"ret"',
      JSON.stringify({ id, ok: 1 }), // no type
      JSON.stringify({ t: "rett", id, ok: 1 }),
      JSON.stringify({ t: "ret", id }), // neither result nor error
      JSON.stringify({ t: "ret", id, err: "boom" }), // error that is no record
      JSON.stringify({ t: "ret", id: String(id), ok: 1 }), // not the id the page used
      JSON.stringify({ t: "ret", id: id + 100, ok: 1 }),
      JSON.stringify({ t: "ev", payload: 1 }), // event without a name
    ];
    for (const text of junk) transport.sink.receive(text);
    expect(await stateOf(call)).toBe("pending");

    transport.reply({ t: "ret", id, ok: "fine" });
    await expect(call).resolves.toBe("fine");
  });

  it("rejects at once, sending nothing, when arguments are not JSON", async () => {
    const { transport, client } = readyClient();
    await expect(client.call("S", "M", [10n])).rejects.toThrow();
    expect(transport.sent).toEqual([]);
  });
});

describe("cancellation", () => {
  it("sends cancel for the call's id, rejects with canceled and drops the late reply", async () => {
    const { transport, client } = readyClient();
    const controller = new AbortController();
    const call = client.call("S", "Slow", [], { signal: controller.signal });
    const id = transport.calls()[0]!.id;

    controller.abort();
    expect(transport.sent.at(-1)).toEqual({ t: "cancel", id });
    const error = await rejection(call);
    expect(error.code).toBe("canceled");
    expect(errorText(error)).toBeNull();

    // The program may still answer; nothing must happen.
    transport.reply({ t: "ret", id, err: { code: "canceled", message: "x", retryable: false } });
    transport.reply({ t: "ret", id, ok: 1 });
    const later = client.call("S", "M", []);
    transport.reply({ t: "ret", id: transport.calls()[1]!.id, ok: 2 });
    await expect(later).resolves.toBe(2);
  });

  it("does not send a call whose signal is already aborted", async () => {
    const { transport, client } = readyClient();
    const error = await rejection(client.call("S", "M", [], { signal: AbortSignal.abort() }));
    expect(error.code).toBe("canceled");
    expect(transport.sent).toEqual([]);
  });

  it("aborting after the reply changes nothing", async () => {
    const { transport, client } = readyClient();
    const controller = new AbortController();
    const call = client.call("S", "M", [], { signal: controller.signal });
    transport.reply({ t: "ret", id: transport.calls()[0]!.id, ok: 5 });
    await expect(call).resolves.toBe(5);
    controller.abort();
    expect(transport.sent.filter((m) => m.t === "cancel")).toEqual([]);
  });
});

describe("before the transport is ready", () => {
  it("queues calls and sends them in order once ready; a cancelled queued call is never sent", async () => {
    const transport = new FakeTransport();
    const client = new BridgeClient(transport);
    const controller = new AbortController();
    const first = client.call("S", "One", [1]);
    const dropped = client.call("S", "Two", [2], { signal: controller.signal });
    const third = client.call("S", "Three", [3]);
    controller.abort();
    expect((await rejection(dropped)).code).toBe("canceled");
    expect(transport.sent).toEqual([]);

    transport.sink.ready();
    expect(transport.sent.map((m) => m.m)).toEqual(["One", "Three"]);
    const [one, three] = transport.calls();
    transport.reply({ t: "ret", id: three!.id, ok: "c" });
    transport.reply({ t: "ret", id: one!.id, ok: "a" });
    await expect(first).resolves.toBe("a");
    await expect(third).resolves.toBe("c");
  });
});

describe("when the connection ends", () => {
  it("rejects sent and queued calls with a clear error, and every later call too", async () => {
    const transport = new FakeTransport();
    const client = new BridgeClient(transport);
    const queued = client.call("S", "Queued", []);
    transport.sink.ready();
    const sent = client.call("S", "Sent", []);

    transport.sink.closed("socket closed (1006)");
    for (const call of [queued, sent]) {
      const error = await rejection(call);
      expect(error.code).toBe("bridge_closed");
      expect(error.message.trim()).not.toBe("");
      expect(errorText(error)).toBe(error.message);
    }
    expect((await rejection(client.call("S", "After", []))).code).toBe("bridge_closed");
    expect(client.connectionState).toBe("closed");
  });

  it("treats a transport that throws on send as closed", async () => {
    const { transport, client } = readyClient();
    const pending = client.call("S", "First", []);
    transport.failSends = true;
    const failed = client.call("S", "Second", []);
    expect((await rejection(failed)).code).toBe("bridge_closed");
    expect((await rejection(pending)).code).toBe("bridge_closed");
  });
});

describe("events", () => {
  it("routes each event to the subscribers of its name only, until they unsubscribe", () => {
    const { transport, client } = readyClient();
    const menu: unknown[] = [];
    const menuAgain: unknown[] = [];
    const files: unknown[] = [];
    const stopMenu = client.on("menu:command", (p) => menu.push(p));
    client.on("menu:command", (p) => menuAgain.push(p));
    client.on("files:dropped", (p) => files.push(p));

    transport.reply({ t: "ev", name: "menu:command", payload: { command: "new-tab" } });
    transport.reply({ t: "ev", name: "other", payload: 1 });
    stopMenu();
    transport.reply({ t: "ev", name: "menu:command", payload: { command: "close" } });
    transport.reply({ t: "ev", name: "files:dropped", payload: { paths: ["/a"] } });

    expect(menu).toEqual([{ command: "new-tab" }]);
    expect(menuAgain).toEqual([{ command: "new-tab" }, { command: "close" }]);
    expect(files).toEqual([{ paths: ["/a"] }]);
  });

  it("keeps delivering to the other subscribers when one throws", () => {
    const { transport, client } = readyClient();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const got: unknown[] = [];
    client.on("tick", () => {
      throw new Error("broken subscriber");
    });
    client.on("tick", (p) => got.push(p));
    transport.reply({ t: "ev", name: "tick", payload: 0 });
    expect(got).toEqual([0]);
    expect(logged).toHaveBeenCalledOnce();
  });
});
