// The two ways the page reaches the program: the native window's script
// message handler, and the WebSocket of browser mode (`shellwick --serve`).

import type { Transport, TransportSink } from "./client";

/** The message handler the native window installs for the page. */
export interface NativeMessageHandler {
  postMessage(text: string): void;
}

/** The parts of `window` the native transport uses. */
export interface NativeHost {
  webkit?: { messageHandlers?: { shellwick?: NativeMessageHandler } };
  __shellwickReceive?: (text: string) => void;
}

declare global {
  interface Window extends NativeHost {}
}

export function nativeHandler(host: NativeHost): NativeMessageHandler | undefined {
  return host.webkit?.messageHandlers?.shellwick;
}

/**
 * Native windows: page → program through the message handler, program → page
 * through `__shellwickReceive`, which the program calls with a message string.
 */
export class NativeTransport implements Transport {
  constructor(
    private readonly host: NativeHost,
    private readonly handler: NativeMessageHandler,
  ) {}

  connect(sink: TransportSink): void {
    // Defined before the first call: the program drops messages that come earlier.
    this.host.__shellwickReceive = (text: string) => sink.receive(String(text));
    sink.ready();
  }

  send(text: string): void {
    this.handler.postMessage(text);
  }
}

/** The parts of a browser WebSocket the transport uses. */
export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(text: string): void;
  close(code?: number, reason?: string): void;
}

export interface WebSocketTransportOptions {
  url: string;
  /** The token of the page address; null when the page has none. */
  token: string | null;
  /** The window this page is, sent in the hello. */
  windowName: string;
  /** Opens the socket; a test passes a fake. */
  open?: (url: string) => SocketLike;
}

/**
 * Browser mode: the first message is the token, the program answers "ok",
 * then the page says which window it is and the bridge messages follow.
 */
export class WebSocketTransport implements Transport {
  private socket: SocketLike | null = null;

  constructor(private readonly options: WebSocketTransportOptions) {}

  connect(sink: TransportSink): void {
    const { url, token, windowName } = this.options;
    if (!token) {
      sink.closed("the page address has no token");
      return;
    }
    const open = this.options.open ?? ((u: string) => new WebSocket(u) as unknown as SocketLike);
    let socket: SocketLike;
    try {
      socket = open(url);
    } catch (err) {
      sink.closed(`cannot open ${url}: ${String(err)}`);
      return;
    }
    this.socket = socket;
    let authenticated = false;
    let finished = false;
    const finish = (reason: string) => {
      if (finished) return;
      finished = true;
      this.socket = null;
      sink.closed(reason);
    };

    socket.onopen = () => socket.send(token);
    socket.onmessage = (ev) => {
      if (typeof ev.data !== "string") return; // The program only sends text.
      if (authenticated) {
        sink.receive(ev.data);
        return;
      }
      if (ev.data !== "ok") {
        socket.close(1000);
        finish(`unexpected answer to the token: ${ev.data.slice(0, 80)}`);
        return;
      }
      authenticated = true;
      socket.send(JSON.stringify({ t: "hello", window: windowName }));
      sink.ready();
    };
    socket.onerror = () => {
      // A close event follows and carries the code.
    };
    socket.onclose = (ev) => finish(`socket closed (${ev.code}${ev.reason ? `: ${ev.reason}` : ""})`);
  }

  send(text: string): void {
    if (!this.socket) throw new Error("the bridge socket is closed");
    this.socket.send(text);
  }
}

const tokenStorageKey = "shellwick.token";

/** The parts of `location` and `history` the page address helpers use. */
export interface PageAddress {
  search: string;
  hash: string;
}

/**
 * The token from the page address (`?token=`), remembered in session storage
 * so that a reload still works once the address no longer shows it.
 */
export function takeToken(address: PageAddress, storage: Pick<Storage, "getItem" | "setItem"> | null): string | null {
  const fromAddress = new URLSearchParams(address.search).get("token");
  if (fromAddress) {
    try {
      storage?.setItem(tokenStorageKey, fromAddress);
    } catch {
      // Storage may be disabled; the token still works for this load.
    }
    return fromAddress;
  }
  return readStored(storage);
}

function readStored(storage: Pick<Storage, "getItem"> | null): string | null {
  try {
    return storage?.getItem(tokenStorageKey) ?? null;
  } catch {
    return null;
  }
}

/** The window name of a hash route `#/w/<name>`; every other page is "main". */
export function windowNameFromHash(hash: string): string {
  const match = /^#\/w\/([^/?#]+)/.exec(hash);
  if (!match?.[1]) return "main";
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return match[1];
  }
}

/** Chooses the transport for the environment the page runs in. */
export function defaultTransport(win: Window = window): Transport {
  const handler = nativeHandler(win);
  if (handler) return new NativeTransport(win, handler);
  let storage: Storage | null = null;
  try {
    storage = win.sessionStorage;
  } catch {
    storage = null;
  }
  const token = takeToken(win.location, storage);
  // Only when a reload can find the token again.
  if (token && readStored(storage) === token) hideToken(win);
  return new WebSocketTransport({
    url: `ws://${win.location.host}/bridge`,
    token,
    windowName: windowNameFromHash(win.location.hash),
  });
}

/** Takes the token out of the address bar and history; session storage keeps it. */
function hideToken(win: Window): void {
  const url = new URL(win.location.href);
  if (!url.searchParams.has("token")) return;
  url.searchParams.delete("token");
  try {
    win.history.replaceState(win.history.state, "", url.pathname + url.search + url.hash);
  } catch {
    // Not fatal: the address just keeps showing the token.
  }
}
