// The bridge WebSocket of browser mode, spoken to directly: who may connect,
// the token exchange, and how calls, bad calls and junk are answered.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { authenticatedSocket, openBridgeSocket, startShellwick } from "./harness.mjs";

const statsKeys = ["heapBytes", "sysBytes", "rssBytes", "tasks"];

function assertErrorRecord(reply, id, code) {
  assert.equal(reply.t, "ret");
  assert.deepEqual(reply.id, id);
  assert.ok(!("ok" in reply), `a failed call carries no result: ${JSON.stringify(reply)}`);
  // Exactly the record, in this order, with a sentence for the user.
  assert.deepEqual(Object.keys(reply.err), ["code", "message", "retryable"], JSON.stringify(reply.err));
  assert.equal(reply.err.code, code, JSON.stringify(reply.err));
  assert.equal(typeof reply.err.message, "string");
  assert.notEqual(reply.err.message.trim(), "");
  assert.equal(typeof reply.err.retryable, "boolean");
}

function assertStats(reply, id) {
  assert.equal(reply.t, "ret", JSON.stringify(reply));
  assert.deepEqual(reply.id, id);
  assert.ok(!("err" in reply), JSON.stringify(reply));
  assert.deepEqual(Object.keys(reply.ok), statsKeys);
  for (const key of statsKeys) assert.ok(Number.isInteger(reply.ok[key]) && reply.ok[key] >= 0, `${key}: ${reply.ok[key]}`);
  assert.ok(reply.ok.tasks >= 1);
}

describe("the bridge socket", { timeout: 120_000 }, () => {
  let app;
  const sockets = [];
  const track = (socket) => {
    sockets.push(socket);
    return socket;
  };

  before(async () => {
    app = await startShellwick();
  });

  after(async () => {
    for (const socket of sockets) socket.close();
    await app?.stop();
  });

  it("refuses the upgrade (403) unless Host and Origin are exactly the program's", async () => {
    const cases = [
      { origin: `http://localhost:${app.port}` },
      { origin: `http://127.0.0.1:${app.port + 1}` },
      { origin: `https://127.0.0.1:${app.port}` },
      { origin: "null" },
      { origin: "shellwick://app" },
      { origin: null }, // none at all
      { host: `localhost:${app.port}` },
      { host: `127.0.0.1:${app.port + 1}` },
      { host: "evil.example" },
    ];
    for (const options of cases) {
      await assert.rejects(
        openBridgeSocket(app, options),
        (err) => err.status === 403,
        `expected 403 for ${JSON.stringify(options)}`,
      );
    }
    // The same request with the right values goes through.
    track(await openBridgeSocket(app));
  });

  it("closes with 1008 on a wrong token or a binary first message, without saying ok", async () => {
    const flipped = app.token.slice(0, -1) + (app.token.endsWith("0") ? "1" : "0");
    const firstMessages = [
      "0".repeat(64),
      flipped,
      app.token.slice(0, -1),
      `${app.token} `,
      "",
      JSON.stringify({ t: "hello", window: "main" }),
      Buffer.from(app.token, "utf8"), // right token, but binary
    ];
    for (const first of firstMessages) {
      const socket = track(await openBridgeSocket(app));
      socket.send(first);
      const { code } = await socket.closed();
      assert.equal(code, 1008, `close code after ${JSON.stringify(String(first))}`);
      assert.ok(!socket.unread().includes("ok"), "a wrong token was accepted");
    }
  });

  it("closes with 1008 when no token comes within 10 seconds", { timeout: 20_000 }, async () => {
    const socket = track(await openBridgeSocket(app));
    const { code } = await socket.closed(15_000);
    assert.equal(code, 1008);
  });

  it("answers calls after the token, with and without a hello", async () => {
    const named = track(await authenticatedSocket(app, "e2e-window"));
    named.sendJson({ t: "call", id: 1, svc: "DiagService", m: "Stats", args: [] });
    assertStats(await named.nextJson(), 1);
    named.sendJson({ t: "call", id: 2, svc: "DiagService", m: "Mark", args: ["e2e", 12.5] });
    assert.deepEqual(await named.nextJson(), { t: "ret", id: 2, ok: null });
    named.sendJson({ t: "call", id: 3, svc: "DiagService", m: "FreeOSMemory", args: [] });
    assert.deepEqual(await named.nextJson(), { t: "ret", id: 3, ok: null });

    const unnamed = track(await authenticatedSocket(app));
    unnamed.sendJson({ t: "call", id: "s1", svc: "DiagService", m: "Stats", args: [] });
    assertStats(await unnamed.nextJson(), "s1");
  });

  it("answers unknown names with not_found and bad arguments with invalid_argument", async () => {
    const socket = track(await authenticatedSocket(app, "main"));
    const cases = [
      { svc: "NoSuchService", m: "Stats", args: [], code: "not_found" },
      { svc: "DiagService", m: "NoSuchOperation", args: [], code: "not_found" },
      { svc: "diagservice", m: "stats", args: [], code: "not_found" },
      { svc: "DiagService", m: "Mark", args: ["name", "not a number"], code: "invalid_argument" },
      { svc: "DiagService", m: "Mark", args: [7, 1.5], code: "invalid_argument" },
      { svc: "DiagService", m: "Mark", args: ["only the name"], code: "invalid_argument" },
      { svc: "DiagService", m: "Mark", args: ["name", 1, "extra"], code: "invalid_argument" },
      { svc: "DiagService", m: "Stats", args: [1], code: "invalid_argument" },
      { svc: "DiagService", m: "Mark", args: { name: "x", pageMs: 1 }, code: "invalid_argument" },
    ];
    let id = 100;
    for (const { code, ...call } of cases) {
      id += 1;
      socket.sendJson({ t: "call", id, ...call });
      assertErrorRecord(await socket.nextJson(), id, code);
    }
    // The socket is still good after all that.
    socket.sendJson({ t: "call", id: 200, svc: "DiagService", m: "Stats", args: [] });
    assertStats(await socket.nextJson(), 200);
  });

  it("ignores malformed messages and answers the next valid call", async () => {
    const socket = track(await authenticatedSocket(app, "main"));
    const junk = [
      "not json",
      "{",
      "[1,2,3]",
      "42",
      '"call"',
      "null",
      JSON.stringify({ id: 1, svc: "DiagService", m: "Stats", args: [] }), // no type
      JSON.stringify({ t: 5, id: 2 }),
      JSON.stringify({ t: "nonsense", id: 3 }),
      JSON.stringify({ t: "cancel", id: 999 }), // nothing to cancel
      JSON.stringify({ t: "ret", id: 4, ok: 1 }), // the program's own message type
    ];
    for (const text of junk) socket.send(text);
    socket.sendJson({ t: "call", id: 7, svc: "DiagService", m: "Stats", args: [] });
    // The first answer is the one to the valid call: junk gets no reply.
    assertStats(await socket.nextJson(), 7);
  });

  it("answers two calls in flight, each under its own id", async () => {
    const socket = track(await authenticatedSocket(app, "main"));
    socket.sendJson({ t: "call", id: 41, svc: "DiagService", m: "Stats", args: [] });
    socket.sendJson({ t: "call", id: "forty-two", svc: "DiagService", m: "Mark", args: ["two", 2] });
    const replies = [await socket.nextJson(), await socket.nextJson()];
    const byId = new Map(replies.map((reply) => [reply.id, reply]));
    assert.deepEqual([...byId.keys()].sort(), [41, "forty-two"].sort());
    assertStats(byId.get(41), 41);
    assert.deepEqual(byId.get("forty-two"), { t: "ret", id: "forty-two", ok: null });
  });

  it("stops on SIGTERM, closing its sockets", async () => {
    const socket = track(await authenticatedSocket(app, "main"));
    const result = await app.stop();
    assert.equal(result.forced, false, "the program had to be killed");
    assert.equal(result.code, 0, `exit ${JSON.stringify(result)}`);
    await socket.closed();
  });
});
