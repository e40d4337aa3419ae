// Starts the real program in browser mode for the end-to-end tests, and the
// small helpers the tests share: plain HTTP requests with chosen headers, a
// raw bridge WebSocket, and headless Chromium.
//
// The program is `$SHELLWICK_BIN`, else build/application/shellwick of this
// repository. Every program started here is stopped by the test file's
// `after` hook, and killed on the way out should a test file die early.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";

export const frontendDir = fileURLToPath(new URL("..", import.meta.url));
export const distDir = join(frontendDir, "dist");
export const programPath = process.env.SHELLWICK_BIN
  ? resolve(process.env.SHELLWICK_BIN)
  : resolve(frontendDir, "../../build/application/shellwick");

const startTimeoutMs = 20_000;
const stopTimeoutMs = 10_000;

/** Programs still running; killed when this process ends, however it ends. */
const running = new Set();

function killAll() {
  for (const child of running) {
    try {
      child.kill("SIGKILL");
    } catch {
      // Already gone.
    }
  }
  running.clear();
}

process.on("exit", killAll);
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(signal, () => {
    killAll();
    process.exit(128 + (signal === "SIGINT" ? 2 : signal === "SIGTERM" ? 15 : 1));
  });
}

/**
 * Starts `shellwick --serve` with a fresh data folder and waits for the address
 * on the first line of its output. `prepareDataDir(dir)` may put files into
 * the folder first.
 */
export async function startShellwick({ extraArgs = [], env = {}, prepareDataDir } = {}) {
  if (!existsSync(programPath)) {
    throw new Error(`${programPath} does not exist: build the program first, or set SHELLWICK_BIN`);
  }
  const dataDir = mkdtempSync(join(tmpdir(), "shellwick-e2e-"));
  // Files the program should find at start, written by the test.
  prepareDataDir?.(dataDir);
  const child = spawn(programPath, ["--serve", ...extraArgs], {
    env: { ...process.env, ...env, SHELLWICK_DATA_DIR: dataDir },
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child);

  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-20_000);
  });
  let exited = null;
  const exitPromise = new Promise((resolveExit) => {
    child.once("exit", (code, signal) => {
      running.delete(child);
      exited = { code, signal };
      resolveExit(exited);
    });
  });

  let stopped = false;
  const app = {
    child,
    dataDir,
    stderr: () => stderr,
    /**
     * SIGTERM, then up to 10 s to exit; SIGKILL after that. Resolves with the
     * exit code and signal, and `forced` when it had to be killed.
     */
    async stop() {
      if (stopped) return exited ?? { code: null, signal: null, forced: false };
      stopped = true;
      let forced = false;
      if (!exited) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => {
          forced = true;
          child.kill("SIGKILL");
        }, stopTimeoutMs);
        await exitPromise;
        clearTimeout(timer);
      }
      rmSync(dataDir, { recursive: true, force: true });
      return { ...exited, forced };
    },
  };

  try {
    const line = await firstLine(child, exitPromise, () => stderr);
    const url = new URL(line);
    const token = url.searchParams.get("token") ?? "";
    Object.assign(app, {
      line,
      url: line,
      origin: url.origin,
      host: url.host,
      port: Number(url.port),
      token,
    });
    return app;
  } catch (err) {
    await app.stop();
    throw err;
  }
}

function firstLine(child, exitPromise, stderr) {
  return new Promise((resolveLine, reject) => {
    let buffered = "";
    const timer = setTimeout(() => {
      reject(new Error(`no address on standard output within ${startTimeoutMs} ms; stderr:\n${stderr()}`));
    }, startTimeoutMs);
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      if (buffered === null) return; // Later output is drained and dropped.
      buffered += chunk;
      const end = buffered.indexOf("\n");
      if (end < 0) return;
      clearTimeout(timer);
      const line = buffered.slice(0, end).replace(/\r$/, "");
      buffered = null;
      resolveLine(line);
    });
    child.once("error", (err) => {
      clearTimeout(timer);
      reject(err);
    });
    exitPromise.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`the program exited (${code ?? signal}) before printing its address; stderr:\n${stderr()}`));
    });
  });
}

/** One HTTP GET with exactly the headers given (Host included). */
export function httpGet(app, path, headers = {}) {
  return new Promise((resolveResponse, reject) => {
    const request = http.request(
      { host: "127.0.0.1", port: app.port, path, method: "GET", headers: { Host: app.host, ...headers } },
      (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () =>
          resolveResponse({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }),
        );
        response.on("error", reject);
      },
    );
    request.setTimeout(10_000, () => request.destroy(new Error(`GET ${path} timed out`)));
    request.on("error", reject);
    request.end();
  });
}

/**
 * Opens a raw WebSocket to /bridge. Resolves with a `BridgeSocket` once open,
 * or rejects with an error whose `status` is the HTTP status of a refusal.
 * `origin: null` sends no Origin header.
 */
export function openBridgeSocket(app, { origin = app.origin, host = app.host } = {}) {
  return new Promise((resolveSocket, reject) => {
    const options = { headers: { Host: host }, handshakeTimeout: 10_000 };
    if (origin !== null) options.origin = origin;
    const ws = new WebSocket(`ws://127.0.0.1:${app.port}/bridge`, options);
    const socket = new BridgeSocket(ws);
    ws.once("open", () => resolveSocket(socket));
    ws.once("unexpected-response", (_request, response) => {
      const err = new Error(`upgrade refused with ${response.statusCode}`);
      err.status = response.statusCode;
      response.resume();
      ws.terminate();
      reject(err);
    });
    ws.once("error", reject);
  });
}

/** A bridge WebSocket whose messages are read one at a time, with time limits. */
export class BridgeSocket {
  constructor(ws) {
    this.ws = ws;
    this.inbox = [];
    this.waiters = [];
    this.closeInfo = null;
    this.closeWaiters = [];
    ws.on("message", (data, isBinary) => {
      const message = { text: isBinary ? null : data.toString("utf8"), binary: isBinary };
      const waiter = this.waiters.shift();
      if (waiter) waiter.resolve(message);
      else this.inbox.push(message);
    });
    ws.on("close", (code, reason) => {
      this.closeInfo = { code, reason: reason.toString("utf8") };
      for (const waiter of this.waiters.splice(0)) waiter.reject(new Error(`socket closed (${code}) while waiting`));
      for (const resolveClose of this.closeWaiters.splice(0)) resolveClose(this.closeInfo);
    });
    ws.on("error", () => {
      // The close event reports the outcome.
    });
  }

  send(data) {
    this.ws.send(data);
  }

  sendJson(message) {
    this.ws.send(JSON.stringify(message));
  }

  /** The next message as text; rejects on timeout or close. */
  next(timeoutMs = 5_000) {
    const queued = this.inbox.shift();
    if (queued) return Promise.resolve(queued.text);
    if (this.closeInfo) return Promise.reject(new Error(`socket closed (${this.closeInfo.code})`));
    return new Promise((resolveMessage, reject) => {
      const waiter = {
        resolve: (message) => {
          clearTimeout(timer);
          resolveMessage(message.text);
        },
        reject: (err) => {
          clearTimeout(timer);
          reject(err);
        },
      };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`no message within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }

  /** The next message, parsed as JSON. */
  async nextJson(timeoutMs) {
    const text = await this.next(timeoutMs);
    try {
      return JSON.parse(text);
    } catch {
      throw new Error(`not JSON: ${text}`);
    }
  }

  /** Resolves with { code, reason } once closed; rejects when it stays open too long. */
  closed(timeoutMs = 5_000) {
    if (this.closeInfo) return Promise.resolve(this.closeInfo);
    return new Promise((resolveClose, reject) => {
      const timer = setTimeout(() => reject(new Error(`still open after ${timeoutMs} ms`)), timeoutMs);
      this.closeWaiters.push((info) => {
        clearTimeout(timer);
        resolveClose(info);
      });
    });
  }

  /** Messages that arrived and were not read. */
  unread() {
    return this.inbox.map((m) => m.text);
  }

  close() {
    this.ws.terminate();
  }
}

/** Opens /bridge, sends the token and waits for "ok". */
export async function authenticatedSocket(app, windowName) {
  const socket = await openBridgeSocket(app);
  socket.send(app.token);
  const answer = await socket.next();
  if (answer !== "ok") throw new Error(`expected "ok" after the token, got ${JSON.stringify(answer)}`);
  if (windowName !== undefined) socket.sendJson({ t: "hello", window: windowName });
  return socket;
}

const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];

/**
 * Debian's Chromium, with a fresh profile (playwright makes one per launch).
 * `extraArgs` adds switches, for instance to turn WebGL off.
 */
export async function launchChromium({ extraArgs = [] } = {}) {
  const { chromium } = await import("playwright-core");
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN ?? "/usr/bin/chromium",
    args: [...chromiumArgs, ...extraArgs],
    timeout: 30_000,
  });
}

/** A file of the local build, or null when it is not there. */
export function distFile(relativePath) {
  const path = join(distDir, relativePath);
  return existsSync(path) ? readFileSync(path) : null;
}

/**
 * One bound call over a bridge socket of the test's own; resolves with its
 * result and rejects with the error record of a failure. For setting up what
 * a test needs before the person in it starts clicking.
 */
export async function callService(app, svc, method, args = []) {
  const socket = await authenticatedSocket(app, "e2e-setup");
  try {
    socket.sendJson({ t: "call", id: 1, svc, m: method, args });
    for (;;) {
      const message = await socket.nextJson(30_000);
      if (message.t !== "ret" || message.id !== 1) continue; // an event for this window
      if ("err" in message) throw Object.assign(new Error(message.err?.message ?? "call failed"), message.err);
      return message.ok;
    }
  } finally {
    socket.close();
  }
}
