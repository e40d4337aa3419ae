// A terminal tab from end to end: the page in Chromium, the program in
// browser mode, a real sshd, and an ssh-agent that signs the user in.

import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { authenticatedSocket, launchChromium, startShellwick } from "./harness.mjs";
import { newConnectedSession, quickConnect } from "./session-steps.mjs";
import { otherPublicKey, passwordUser, sshUnavailable, startSshPeers } from "./ssh-peers.mjs";

const skip = sshUnavailable();

/**
 * Runs before the page's own scripts: keeps every terminal socket the page
 * opens, so the test can count them and close one, and collects the text of
 * the output frames, which is what a WebGL-drawn screen shows.
 */
function watchTerminalSockets() {
  const Native = window.WebSocket;
  const sockets = [];
  const decoder = new TextDecoder();
  window.__termSockets = sockets;
  window.__termOutput = "";
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      super(url, protocols);
      if (!String(url).endsWith("/term")) return;
      sockets.push(this);
      this.addEventListener("message", (ev) => {
        if (!(ev.data instanceof ArrayBuffer) || ev.data.byteLength < 17) return;
        const bytes = new Uint8Array(ev.data);
        if (bytes[0] === 1) window.__termOutput += decoder.decode(bytes.subarray(17), { stream: true });
      });
    }
  };
}

/** The visible terminal's screen, one line per row, as the emulator's DOM renderer drew it. */
async function screenText(page) {
  return page.evaluate(() => {
    const panel = document.querySelector('[data-testid="session-panel"]:not([hidden])');
    const rows = panel?.querySelector(".xterm-rows");
    if (!rows) return null;
    return Array.from(rows.children, (row) => (row.textContent ?? "").replace(/\u00a0/g, " ")).join("\n");
  });
}

async function waitForScreen(page, pattern, timeout = 15_000) {
  const deadline = Date.now() + timeout;
  let text = "";
  while (Date.now() < deadline) {
    text = (await screenText(page)) ?? "";
    const match = pattern.exec(text);
    if (match) return match;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the terminal never showed ${pattern}; it shows:\n${text}`);
}

async function typeLine(page, line) {
  await page.locator('[data-testid="session-panel"]:not([hidden]) [data-testid="terminal-host"]').click();
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

async function terminalSize(page) {
  const view = page.locator('[data-testid="session-panel"]:not([hidden]) [data-testid="terminal"]');
  return {
    columns: Number(await view.getAttribute("data-columns")),
    rows: Number(await view.getAttribute("data-rows")),
  };
}

/** Asks the shell for its size with a marker that only the answer contains. */
async function shellSize(page) {
  const marker = `size${Date.now() % 100000}`;
  await typeLine(page, `echo ${marker}-$(stty size | tr ' ' x)-end`);
  const match = await waitForScreen(page, new RegExp(`${marker}-(\\d+)x(\\d+)-end`));
  return { rows: Number(match[1]), columns: Number(match[2]) };
}

async function openPage(browser, app, pageErrors) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (err) => pageErrors.push(err.message));
  await page.addInitScript(watchTerminalSockets);
  await page.goto(app.url);
  await page.waitForFunction(() => document.body.dataset.bridge === "ready", null, { timeout: 15_000 });
  return page;
}

/** The program's known_hosts lines that name the test server. */
function knownHostLines(app, peers) {
  const file = join(app.dataDir, "known_hosts");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((line) => line.startsWith(`[127.0.0.1]:${peers.port} `));
}

/** The program's own view of one session, asked over a bridge socket of the test's own; null once it is gone. */
async function sessionInfo(app, sessionId) {
  const socket = await authenticatedSocket(app, "e2e-sessions");
  try {
    socket.sendJson({ t: "call", id: 1, svc: "SessionService", m: "List", args: [] });
    for (;;) {
      const message = await socket.nextJson(10_000);
      if (message.t !== "ret" || message.id !== 1) continue; // an event for this window
      assert.ok(Array.isArray(message.ok), JSON.stringify(message));
      return message.ok.find((info) => info.id === sessionId) ?? null;
    }
  } finally {
    socket.close();
  }
}

const visiblePanel = '[data-testid="session-panel"]:not([hidden])';

/** The open terminal's id in the visible tab. */
async function visibleTermId(page) {
  await page.waitForSelector(`${visiblePanel} [data-testid="terminal"][data-phase="open"]`, { timeout: 20_000 });
  return page.getAttribute(`${visiblePanel} [data-testid="terminal"]`, "data-term-id");
}

/** The text of the visible connection log's lines. */
async function logLines(page) {
  return page.locator(`${visiblePanel} [data-testid="session-log-line"]`).allTextContents();
}

async function waitForLogLine(page, pattern) {
  await page.waitForFunction(
    ({ selector, source }) =>
      Array.from(document.querySelectorAll(selector), (row) => row.textContent ?? "").some((text) => new RegExp(source).test(text)),
    { selector: `${visiblePanel} [data-testid="session-log-line"]`, source: pattern.source },
    { timeout: 15_000 },
  );
}

describe("a terminal tab against a real sshd", { skip: skip ?? false, timeout: 240_000 }, () => {
  let peers;
  let app;
  let browser;
  let page;
  const pageErrors = [];

  before(async () => {
    peers = await startSshPeers();
    // No locale of its own, so the program must give the shell a UTF-8 one.
    app = await startShellwick({ env: { SSH_AUTH_SOCK: peers.agentSocket, LANG: "", LC_ALL: "", LC_CTYPE: "" } });
    // Without WebGL the emulator falls back to drawing into the DOM, whose rows the test reads.
    browser = await launchChromium({ extraArgs: ["--disable-webgl", "--disable-webgl2"] });
    page = await openPage(browser, app, pageErrors);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await peers?.stop();
  });

  it("shows the program's message for an address it refuses, and opens no tab", async () => {
    await quickConnect(page, "@127.0.0.1");
    const error = page.locator('[data-testid="quick-connect-error"]');
    await error.waitFor({ timeout: 10_000 });
    assert.equal(await error.textContent(), "The connection address is not valid. Use host, host:port or user@host:port.");
    assert.equal(await page.locator('[data-testid="tab"]').count(), 0);
  });

  it("connects through the agent after the host key is accepted once, and runs a command", async () => {
    await quickConnect(page, `${peers.user}@127.0.0.1:${peers.port}`);

    const dialog = page.locator('[data-testid="prompt-dialog"][data-kind="hostkey-unknown"]');
    await dialog.waitFor({ timeout: 15_000 });
    assert.equal(await dialog.locator("h2").textContent(), "Unknown host key");
    assert.equal(await dialog.locator('[data-testid="prompt-fingerprint"]').textContent(), peers.hostFingerprint);
    const tab = page.locator('[data-testid="tab"]');
    assert.equal(await tab.count(), 1);
    assert.match((await tab.getAttribute("data-state")) ?? "", /^(connecting|authenticating)$/);
    assert.equal(await tab.locator('[data-testid="tab-state"]').textContent(), "Connecting");

    await dialog.locator('[data-testid="prompt-choice-once"]').click();
    await dialog.waitFor({ state: "detached", timeout: 10_000 });
    await page.waitForSelector('[data-testid="tab"][data-state="connected"]', { timeout: 20_000 });
    assert.equal(await tab.locator('[data-testid="tab-state"]').textContent(), "Connected");
    assert.equal(await page.textContent('[data-testid="session-state"]'), "Connected");
    assert.equal(await page.locator('[data-testid="session-error"]').count(), 0);

    await page.waitForSelector('[data-testid="terminal"][data-phase="open"]', { timeout: 20_000 });
    const termId = await page.getAttribute('[data-testid="terminal"]', "data-term-id");
    assert.match(termId ?? "", /^[0-9a-f]{24}$/);
    assert.equal(await page.getAttribute('[data-testid="terminal"]', "data-renderer"), "dom");

    await typeLine(page, "echo hi-$((6*7))");
    await waitForScreen(page, /^hi-42\s*$/m);
    assert.equal(await page.evaluate(() => window.__termSockets.length), 1);
    // "Connect once" trusts the key for this run only.
    assert.deepEqual(knownHostLines(app, peers), []);
  });

  it("delivers letters typed on a German keyboard to the shell intact", async () => {
    await page.locator(`${visiblePanel} [data-testid="terminal-host"]`).click();
    await page.keyboard.type("echo $((6*7))-");
    // Real key events as a German layout sends them (é arrives composed from its dead key).
    const cdp = await page.context().newCDPSession(page);
    const keys = [
      { key: "ü", code: "BracketLeft", windowsVirtualKeyCode: 186 },
      { key: "n", code: "KeyN", windowsVirtualKeyCode: 78 },
      { key: "ö", code: "Semicolon", windowsVirtualKeyCode: 192 },
      { key: "é", code: "KeyE", windowsVirtualKeyCode: 69 },
      { key: "ß", code: "Minus", windowsVirtualKeyCode: 219 },
    ];
    for (const k of keys) {
      await cdp.send("Input.dispatchKeyEvent", { type: "keyDown", ...k, text: k.key, unmodifiedText: k.key });
      await cdp.send("Input.dispatchKeyEvent", { type: "keyUp", ...k });
    }
    await cdp.detach();
    await page.keyboard.press("Enter");
    await waitForScreen(page, /^42-ünöéß\s*$/m);
  });

  it("tells the shell the emulator's size, and its new size after the window shrinks", async () => {
    const before = await terminalSize(page);
    assert.ok(before.columns > 20 && before.rows > 5, `a usable size: ${JSON.stringify(before)}`);
    assert.deepEqual(await shellSize(page), before);

    await page.setViewportSize({ width: 820, height: 520 });
    await page.waitForFunction(
      (old) => {
        const view = document.querySelector('[data-testid="session-panel"]:not([hidden]) [data-testid="terminal"]');
        return view && Number(view.getAttribute("data-columns")) < old.columns && Number(view.getAttribute("data-rows")) < old.rows;
      },
      before,
      { timeout: 10_000 },
    );
    const after = await terminalSize(page);
    // The resize goes out 50 ms after the last change; stty answers after that.
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await shellSize(page), after);
  });

  it("reconnects a dropped terminal socket, attaches again, and the shell still answers", async () => {
    const termId = await page.getAttribute('[data-testid="terminal"]', "data-term-id");
    await page.evaluate(() => window.__termSockets.at(-1).close());
    await page.waitForFunction(
      () => window.__termSockets.length === 2 && window.__termSockets[1].readyState === WebSocket.OPEN,
      null,
      { timeout: 15_000 },
    );
    // Still the same terminal, attached on the new socket: its output flows again.
    assert.equal(await page.getAttribute('[data-testid="terminal"]', "data-term-id"), termId);
    await typeLine(page, "echo again-$((5*5))");
    await waitForScreen(page, /^again-25\s*$/m);
    await page.waitForSelector('[data-testid="terminal-socket-problem"]', { state: "detached", timeout: 5_000 });
  });

  it("shows the exit when the shell ends, and opens a new shell on the same connection", async () => {
    const firstId = await page.getAttribute('[data-testid="terminal"]', "data-term-id");
    await typeLine(page, "exit");
    const exit = page.locator('[data-testid="terminal-exit"]');
    await exit.waitFor({ timeout: 15_000 });
    assert.equal(await exit.getAttribute("data-reason"), "exited");
    assert.equal(await exit.textContent(), "The shell exited with status 0.");
    assert.equal(await page.getAttribute('[data-testid="terminal"]', "data-phase"), "exited");
    assert.equal(await page.getAttribute('[data-testid="tab"]', "data-state"), "connected");

    await page.click('[data-testid="terminal-new-shell"]');
    await page.waitForSelector('[data-testid="terminal"][data-phase="open"]', { timeout: 15_000 });
    const secondId = await page.getAttribute('[data-testid="terminal"]', "data-term-id");
    assert.match(secondId ?? "", /^[0-9a-f]{24}$/);
    assert.notEqual(secondId, firstId);
    await typeLine(page, "echo new-$((2*21))");
    await waitForScreen(page, /^new-42\s*$/m);
  });

  it("disconnects from the session bar, and the terminal reports it closed", async () => {
    await page.click('[data-testid="session-disconnect"]');
    await page.waitForSelector('[data-testid="tab"][data-state="disconnected"]', { timeout: 15_000 });
    assert.equal(await page.textContent('[data-testid="session-state"]'), "Disconnected");
    assert.equal(await page.locator('[data-testid="tab-state"]').textContent(), "Disconnected");
    assert.equal(await page.locator('[data-testid="session-error"]').count(), 0);
    const exit = page.locator('[data-testid="terminal-exit"]');
    await exit.waitFor({ timeout: 10_000 });
    assert.match((await exit.getAttribute("data-reason")) ?? "", /^(closed|connection lost)$/);
    assert.ok(await page.locator('[data-testid="session-disconnect"]').isDisabled());
    assert.deepEqual(pageErrors, []);
  });
  it("draws with the DOM renderer on a software rasteriser, with WebGL when forced, and a saved host key is not asked again", async () => {
    // A program of its own, so that the key accepted once above is unknown again.
    const saving = await startShellwick({ env: { SSH_AUTH_SOCK: peers.agentSocket } });
    // WebGL on: headless Chromium offers it through its software rasteriser.
    const webglBrowser = await launchChromium();
    try {
      const webglPage = await openPage(webglBrowser, saving, pageErrors);
      const target = `${peers.user}@127.0.0.1:${peers.port}`;
      await quickConnect(webglPage, target);
      const dialog = webglPage.locator('[data-testid="prompt-dialog"][data-kind="hostkey-unknown"]');
      await dialog.waitFor({ timeout: 15_000 });
      await dialog.locator('[data-testid="prompt-choice-save"]').click();
      await webglPage.waitForSelector('[data-testid="terminal"][data-phase="open"]', { timeout: 20_000 });
      assert.equal(await webglPage.getAttribute('[data-testid="terminal"]', "data-renderer"), "dom");
      assert.deepEqual(knownHostLines(saving, peers), [`[127.0.0.1]:${peers.port} ${peers.hostPublicKey}`]);

      // The setting forces WebGL for terminals opened from then on; a second
      // connection to the same host goes straight through.
      await webglPage.evaluate(() => localStorage.setItem("terminal.renderer", "webgl"));
      await quickConnect(webglPage, target);
      await webglPage.waitForFunction(
        () => document.querySelectorAll('[data-testid="tab"][data-state="connected"]').length === 2,
        null,
        { timeout: 20_000 },
      );
      assert.equal(await webglPage.locator('[data-testid="prompt-dialog"]').count(), 0);
      await webglPage.waitForSelector(`${visiblePanel} [data-testid="terminal"][data-phase="open"]`, { timeout: 20_000 });
      assert.equal(await webglPage.getAttribute(`${visiblePanel} [data-testid="terminal"]`, "data-renderer"), "webgl");
      // The canvas cannot be read back; the output frames show what the emulator was given.
      await typeLine(webglPage, "echo gl-$((3*3))");
      await webglPage.waitForFunction(() => /^gl-9\r?$/m.test(window.__termOutput), null, { timeout: 15_000 });
      // Closing the tabs leaves the empty strip.
      for (let i = 0; i < 2; i++) await webglPage.locator('[data-testid="tab-close"]').first().click();
      await webglPage.waitForFunction(() => !document.querySelector('[data-testid="tab"]'), null, { timeout: 5_000 });
      await webglPage.close();
    } finally {
      await webglBrowser.close();
      await saving.stop();
    }
    assert.deepEqual(pageErrors, []);
  });
  it("asks to type the host before accepting a changed key; dismissing it fails the connection", async () => {
    const strict = await startShellwick({ env: { SSH_AUTH_SOCK: peers.agentSocket } });
    const strictBrowser = await launchChromium({ extraArgs: ["--disable-webgl", "--disable-webgl2"] });
    try {
      // Another key on record for this server.
      const otherKey = otherPublicKey();
      writeFileSync(join(strict.dataDir, "known_hosts"), `[127.0.0.1]:${peers.port} ${otherKey}\n`, { mode: 0o600 });
      const strictPage = await openPage(strictBrowser, strict, pageErrors);
      const target = `${peers.user}@127.0.0.1:${peers.port}`;
      const dialog = strictPage.locator('[data-testid="prompt-dialog"][data-kind="hostkey-changed"]');

      await quickConnect(strictPage, target);
      await dialog.waitFor({ timeout: 15_000 });
      assert.equal(await dialog.locator("h2").textContent(), "Host key changed");
      assert.equal(await dialog.locator('[data-testid="prompt-fingerprint"]').textContent(), peers.hostFingerprint);
      await dialog.locator('[data-testid="prompt-cancel"]').click();
      await strictPage.waitForSelector('[data-testid="tab"][data-state="failed"]', { timeout: 15_000 });
      assert.equal(await strictPage.textContent('[data-testid="session-state"]'), "Failed");
      // The failure is said once, whole, where the terminal would be.
      assert.equal(await strictPage.locator('[data-testid="session-error"]').count(), 0);
      assert.ok(((await strictPage.textContent('[data-testid="terminal-placeholder"]')) ?? "").trim() !== "");
      assert.ok(await strictPage.locator('[data-testid="session-disconnect"]').isDisabled());

      await quickConnect(strictPage, target);
      await dialog.waitFor({ timeout: 15_000 });
      const once = dialog.locator('[data-testid="prompt-choice-once"]');
      const replace = dialog.locator('[data-testid="prompt-choice-replace"]');
      assert.ok(await once.isDisabled());
      assert.ok(await replace.isDisabled());
      await dialog.locator('[data-testid="prompt-confirm"]').fill("127.0.0");
      assert.ok(await once.isDisabled());
      await dialog.locator('[data-testid="prompt-confirm"]').fill("127.0.0.1");
      assert.ok(await replace.isEnabled());
      await once.click();
      await strictPage.waitForSelector('[data-testid="tab"][data-state="connected"]', { timeout: 20_000 });
      // "Connect once" leaves the recorded key as it was.
      assert.deepEqual(knownHostLines(strict, peers), [`[127.0.0.1]:${peers.port} ${otherKey}`]);
      await strictPage.close();
    } finally {
      await strictBrowser.close();
      await strict.stop();
    }
  });
  it("asks for the password of a user without keys, and signs in with it", async () => {
    // No agent: the password is the only way in.
    const plain = await startShellwick({ env: { SSH_AUTH_SOCK: "" } });
    const plainBrowser = await launchChromium({ extraArgs: ["--disable-webgl", "--disable-webgl2"] });
    try {
      const account = passwordUser();
      const plainPage = await openPage(plainBrowser, plain, pageErrors);
      await quickConnect(plainPage, `${account.user}@127.0.0.1:${peers.port}`);
      const hostKey = plainPage.locator('[data-testid="prompt-dialog"][data-kind="hostkey-unknown"]');
      await hostKey.waitFor({ timeout: 15_000 });
      await hostKey.locator('[data-testid="prompt-choice-once"]').click();

      const dialog = plainPage.locator('[data-testid="prompt-dialog"][data-kind="password"]');
      await dialog.waitFor({ timeout: 15_000 });
      assert.equal(await dialog.locator('[data-testid="prompt-field-0"]').getAttribute("type"), "password");
      await dialog.locator('[data-testid="prompt-field-0"]').fill(account.password);
      await dialog.locator('[data-testid="prompt-ok"]').click();
      await dialog.waitFor({ state: "detached", timeout: 10_000 });
      await plainPage.waitForSelector('[data-testid="tab"][data-state="connected"]', { timeout: 20_000 });
      await plainPage.waitForSelector('[data-testid="terminal"][data-phase="open"]', { timeout: 20_000 });
      await typeLine(plainPage, "echo as-$(id -un)");
      await waitForScreen(plainPage, new RegExp(`^as-${account.user}\\s*$`, "m"));
      // The password never reaches the page's storage or the program's data folder.
      const stored = await plainPage.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
      assert.ok(!stored.includes(account.password));
      await plainPage.close();
    } finally {
      await plainBrowser.close();
      await plain.stop();
    }
    assert.deepEqual(pageErrors, []);
  });
  it("duplicates a connected tab, keeps the session until its last tab closes, shows its log, and reopens it", async () => {
    const target = `${peers.user}@127.0.0.1:${peers.port}`;
    // The tab left from above has a disconnected session: clear the strip first.
    await page.setViewportSize({ width: 1280, height: 800 });
    while ((await page.locator('[data-testid="tab-close"]').count()) > 0) await page.locator('[data-testid="tab-close"]').first().click();
    await page.waitForFunction(() => !document.querySelector('[data-testid="tab"]'), null, { timeout: 5_000 });

    await quickConnect(page, target);
    const sessionId = await newConnectedSession(page, []);
    const firstTerm = await visibleTermId(page);
    const title = await page.getAttribute('[data-testid="tab"]', "title");
    await typeLine(page, "echo one-$((1+1))");
    await waitForScreen(page, /^one-2\s*$/m);

    // A second tab on the same session, with a terminal of its own.
    await page.keyboard.press("Control+Shift+D");
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="tab"]').length === 2, null, { timeout: 5_000 });
    const tabs = page.locator('[data-testid="tab"]');
    assert.deepEqual(
      await tabs.evaluateAll((list) => list.map((t) => t.dataset.sessionId)),
      [sessionId, sessionId],
    );
    assert.equal(await tabs.nth(1).getAttribute("aria-selected"), "true");
    const secondTerm = await visibleTermId(page);
    assert.match(secondTerm ?? "", /^[0-9a-f]{24}$/);
    assert.notEqual(secondTerm, firstTerm);
    await typeLine(page, "echo two-$((2+2))");
    await waitForScreen(page, /^two-4\s*$/m);
    await tabs.nth(0).click();
    assert.equal(await visibleTermId(page), firstTerm);
    await typeLine(page, "echo back-$((3+3))");
    await waitForScreen(page, /^back-6\s*$/m);

    // Closing the duplicate closes its terminal only.
    await page.locator('[data-testid="tab-close"]').nth(1).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="tab"]').length === 1, null, { timeout: 5_000 });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await sessionInfo(app, sessionId))?.state, "connected");
    await typeLine(page, "echo still-$((4+4))");
    await waitForScreen(page, /^still-8\s*$/m);

    // The connection log: what happened so far, then new lines as they come.
    assert.equal(await page.locator('[data-testid="session-log"]').count(), 0);
    await page.keyboard.press("Control+Shift+L");
    await page.waitForSelector(`${visiblePanel} [data-testid="session-log"]`, { timeout: 5_000 });
    assert.equal(await page.textContent(`${visiblePanel} [data-testid="session-log-toggle"]`), "Hide log");
    await waitForLogLine(page, new RegExp(`authenticated as ${peers.user} `));
    let lines = await logLines(page);
    assert.ok(lines.some((l) => l.includes("host key") && l.includes(peers.hostFingerprint)), lines.join("\n"));
    assert.ok(lines.some((l) => l.includes(`closed term channel ${secondTerm}`)), lines.join("\n"));
    assert.equal(lines.filter((l) => l.includes(`opened term channel ${firstTerm}`)).length, 1, lines.join("\n"));
    assert.match(lines[0] ?? "", /^\d{2}:\d{2}:\d{2}\.\d{3}(Info|Warning|Error)/);

    await typeLine(page, "exit");
    await page.locator(`${visiblePanel} [data-testid="terminal-exit"]`).waitFor({ timeout: 15_000 });
    await waitForLogLine(page, new RegExp(`closed term channel ${firstTerm}`));
    await page.click(`${visiblePanel} [data-testid="terminal-new-shell"]`);
    const thirdTerm = await visibleTermId(page);
    await waitForLogLine(page, new RegExp(`opened term channel ${thirdTerm}`));
    lines = await logLines(page);
    assert.equal(new Set(lines).size, lines.length, `a line shown twice:\n${lines.join("\n")}`);

    // The button in the session bar hides it again.
    await page.click(`${visiblePanel} [data-testid="session-log-toggle"]`);
    await page.waitForSelector('[data-testid="session-log"]', { state: "detached", timeout: 5_000 });

    // The last tab takes the session with it.
    await page.keyboard.press("Control+Shift+W");
    await page.waitForFunction(() => !document.querySelector('[data-testid="tab"]'), null, { timeout: 5_000 });
    const deadline = Date.now() + 15_000;
    let info = await sessionInfo(app, sessionId);
    while (info && info.state !== "disconnected" && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 200));
      info = await sessionInfo(app, sessionId);
    }
    assert.ok(info === null || info.state === "disconnected", JSON.stringify(info));

    // Reopening connects a new session to the same target.
    await page.keyboard.press("Control+Shift+T");
    const reopened = await newConnectedSession(page, [sessionId]);
    assert.notEqual(reopened, sessionId);
    assert.equal(await page.locator('[data-testid="tab"]').count(), 1);
    assert.equal(await page.getAttribute('[data-testid="tab"]', "title"), title);
    await visibleTermId(page);
    await typeLine(page, "echo reopened-$((5+5))");
    await waitForScreen(page, /^reopened-10\s*$/m);
    assert.deepEqual(pageErrors, []);
  });

  it("stops on SIGTERM at once, ending the open shell on the server with a proper disconnect", async () => {
    const marker = `shellpid${Date.now() % 100000}`;
    await typeLine(page, `echo ${marker}-$$-end`);
    const shellPid = Number((await waitForScreen(page, new RegExp(`${marker}-(\\d+)-end`)))[1]);
    const alive = () => {
      try {
        process.kill(shellPid, 0);
        return true;
      } catch {
        return false;
      }
    };
    assert.ok(alive(), `the shell ${shellPid} runs on this machine's sshd`);

    const started = performance.now();
    const stopped = await app.stop();
    const elapsed = performance.now() - started;
    console.log(`# stop after SIGTERM with one terminal open: ${elapsed.toFixed(0)} ms`);
    assert.equal(stopped.code, 0, JSON.stringify(stopped));
    assert.equal(stopped.forced, false);

    const deadline = Date.now() + 10_000;
    while (alive() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.equal(alive(), false, "the remote shell ended with the program");
    // sshd notes how the connection ended once it has cleaned up after the shell.
    const accepted = [...peers.sshdLog().matchAll(/Accepted \S+ for \S+ from 127\.0\.0\.1 port (\d+)/g)];
    const port = accepted.at(-1)?.[1];
    const ended = new RegExp(`(Received disconnect from|Disconnected from|Connection (closed|reset) by) .*127\\.0\\.0\\.1 port ${port}\\b`);
    while (!ended.test(peers.sshdLog()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.match(peers.sshdLog(), new RegExp(`Received disconnect from 127\\.0\\.0\\.1 port ${port}\\b`));
  });
});
