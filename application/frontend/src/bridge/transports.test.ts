import { describe, expect, it } from "vitest";
import { BridgeClient, type TransportSink } from "./client";
import {
  NativeTransport,
  WebSocketTransport,
  takeToken,
  windowNameFromHash,
  type NativeHost,
  type SocketLike,
} from "./transports";

/** A WebSocket stand-in: records what is sent; the test plays the program. */
class FakeSocket implements SocketLike {
  onopen: SocketLike["onopen"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onclose: SocketLike["onclose"] = null;
  onerror: SocketLike["onerror"] = null;
  sent: string[] = [];
  closedWith: number | undefined;

  send(text: string): void {
    this.sent.push(text);
  }
  close(code?: number): void {
    this.closedWith = code;
  }
  open(): void {
    this.onopen?.({});
  }
  message(data: unknown): void {
    this.onmessage?.({ data });
  }
  drop(code: number): void {
    this.onclose?.({ code, reason: "" });
  }
}

function recordingSink() {
  const log: string[] = [];
  const sink: TransportSink = {
    ready: () => log.push("ready"),
    receive: (text) => log.push(`receive ${text}`),
    closed: (reason) => log.push(`closed ${reason}`),
  };
  return { log, sink };
}

function socketTransport(token: string | null = "t0k3n", windowName = "main") {
  const sockets: FakeSocket[] = [];
  const urls: string[] = [];
  const transport = new WebSocketTransport({
    url: "ws://127.0.0.1:4000/bridge",
    token,
    windowName,
    open: (url) => {
      urls.push(url);
      const socket = new FakeSocket();
      sockets.push(socket);
      return socket;
    },
  });
  return { transport, sockets, urls };
}

describe("browser-mode transport", () => {
  it("sends the token first, the hello after ok, then carries bridge messages", () => {
    const { transport, sockets, urls } = socketTransport("t0k3n", "settings");
    const { log, sink } = recordingSink();
    transport.connect(sink);
    const socket = sockets[0]!;
    expect(urls).toEqual(["ws://127.0.0.1:4000/bridge"]);

    socket.open();
    expect(socket.sent).toEqual(["t0k3n"]);
    expect(log).toEqual([]);

    socket.message("ok");
    expect(socket.sent.slice(1).map((t) => JSON.parse(t))).toEqual([{ t: "hello", window: "settings" }]);
    expect(log).toEqual(["ready"]);

    socket.message('{"t":"ev","name":"x","payload":1}');
    socket.message(new ArrayBuffer(2)); // binary: not ours
    transport.send('{"t":"call"}');
    expect(log).toEqual(["ready", 'receive {"t":"ev","name":"x","payload":1}']);
    expect(socket.sent.at(-1)).toBe('{"t":"call"}');
  });

  it("gives up when the program answers the token with anything but ok", () => {
    const { transport, sockets } = socketTransport();
    const { log, sink } = recordingSink();
    transport.connect(sink);
    sockets[0]!.open();
    sockets[0]!.message('{"t":"ret","id":1,"ok":1}');
    expect(log).toEqual([expect.stringMatching(/^closed unexpected answer/)]);
    expect(sockets[0]!.closedWith).toBeDefined();
    // The close event that follows is not reported twice.
    sockets[0]!.drop(1000);
    expect(log).toHaveLength(1);
  });

  it("reports the close code when the program refuses the token", () => {
    const { transport, sockets } = socketTransport();
    const { log, sink } = recordingSink();
    transport.connect(sink);
    sockets[0]!.open();
    sockets[0]!.drop(1008);
    expect(log).toEqual([expect.stringContaining("1008")]);
    expect(() => transport.send("{}")).toThrow();
  });

  it("does not open a socket without a token", () => {
    const { transport, sockets } = socketTransport(null);
    const { log, sink } = recordingSink();
    transport.connect(sink);
    expect(sockets).toEqual([]);
    expect(log).toEqual([expect.stringMatching(/^closed .*token/)]);
  });

  it("lets a client's early calls wait for token, ok and hello", async () => {
    const { transport, sockets } = socketTransport("secret", "main");
    const client = new BridgeClient(transport);
    const call = client.call("DiagService", "Stats", []);
    const socket = sockets[0]!;
    socket.open();
    expect(socket.sent).toEqual(["secret"]);
    socket.message("ok");
    const [, hello, callText] = socket.sent;
    expect(JSON.parse(hello!)).toEqual({ t: "hello", window: "main" });
    const sentCall = JSON.parse(callText!) as { id: number; svc: string };
    expect(sentCall.svc).toBe("DiagService");
    socket.message(JSON.stringify({ t: "ret", id: sentCall.id, ok: { tasks: 3 } }));
    await expect(call).resolves.toEqual({ tasks: 3 });
  });
});

describe("native transport", () => {
  it("posts through the message handler and receives through __shellwickReceive", () => {
    const posted: string[] = [];
    const host: NativeHost = {};
    const transport = new NativeTransport(host, { postMessage: (text) => posted.push(text) });
    const { log, sink } = recordingSink();
    transport.connect(sink);
    expect(log).toEqual(["ready"]);

    transport.send('{"t":"call","id":1}');
    host.__shellwickReceive?.('{"t":"ret","id":1,"ok":null}');
    expect(posted).toEqual(['{"t":"call","id":1}']);
    expect(log).toEqual(["ready", 'receive {"t":"ret","id":1,"ok":null}']);
  });
});

describe("page address", () => {
  function memoryStorage() {
    const items = new Map<string, string>();
    return {
      getItem: (key: string) => items.get(key) ?? null,
      setItem: (key: string, value: string) => void items.set(key, value),
    };
  }

  it("takes the token from the address and finds it again after a reload without it", () => {
    const storage = memoryStorage();
    expect(takeToken({ search: "?token=abc123", hash: "" }, storage)).toBe("abc123");
    expect(takeToken({ search: "", hash: "#/settings" }, storage)).toBe("abc123");
    // A new address token wins over the remembered one.
    expect(takeToken({ search: "?x=1&token=def", hash: "" }, storage)).toBe("def");
    expect(takeToken({ search: "", hash: "" }, memoryStorage())).toBeNull();
  });

  it("still uses the address token when storage refuses", () => {
    const broken = {
      getItem: (): string | null => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(takeToken({ search: "?token=abc", hash: "" }, broken)).toBe("abc");
    expect(takeToken({ search: "", hash: "" }, broken)).toBeNull();
  });

  it.each([
    ["", "main"],
    ["#/", "main"],
    ["#/settings", "main"],
    ["#/w/tools", "tools"],
    ["#/w/side%20panel", "side panel"],
    ["#/w/", "main"],
    ["#/w/second/tab/3", "second"],
    ["#/w/bad%zz", "bad%zz"],
  ])("names the window of hash %j %j", (hash, name) => {
    expect(windowNameFromHash(hash)).toBe(name);
  });
});
