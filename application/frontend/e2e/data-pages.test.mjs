// The keychain, snippets and known-hosts pages and the snippet runner, driven
// like a person: the page in Chromium, the program in browser mode, a real
// sshd with an agent that signs the user in.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { authenticatedSocket, frontendDir, launchChromium, startShellwick } from "./harness.mjs";
import { sshUnavailable, startSshPeers } from "./ssh-peers.mjs";

const skip = sshUnavailable();
const outputDir = process.env.SHELLWICK_E2E_OUTPUT ?? resolve(frontendDir, "../../test-results/e2e");

/** Collects the text of the terminal's output frames, in the order the shell sent them. */
function watchTerminalOutput() {
  const Native = window.WebSocket;
  const decoder = new TextDecoder();
  window.__termOutput = "";
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      super(url, protocols);
      if (!String(url).endsWith("/term")) return;
      this.addEventListener("message", (ev) => {
        if (!(ev.data instanceof ArrayBuffer) || ev.data.byteLength < 17) return;
        const bytes = new Uint8Array(ev.data);
        if (bytes[0] === 1) window.__termOutput += decoder.decode(bytes.subarray(17), { stream: true });
      });
    }
  };
}

/** One bound call over a bridge socket of the test's own. */
async function call(app, svc, m, args = []) {
  const socket = await authenticatedSocket(app, "e2e-data-pages");
  try {
    socket.sendJson({ t: "call", id: 1, svc, m, args });
    for (;;) {
      const message = await socket.nextJson(10_000);
      if (message.t !== "ret" || message.id !== 1) continue;
      if (message.err) throw new Error(JSON.stringify(message.err));
      return message.ok;
    }
  } finally {
    socket.close();
  }
}

const output = (page) => page.evaluate(() => window.__termOutput);

async function waitForOutput(page, pattern, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  let text = "";
  while (Date.now() < deadline) {
    text = await output(page);
    if (pattern.test(text)) return text;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the shell never sent ${pattern}; it sent:\n${text.slice(-2000)}`);
}

describe("keychain, snippets and known hosts against a real sshd", { skip: skip ?? false, timeout: 420_000 }, () => {
  let peers;
  let app;
  let browser;
  let page;
  const pageErrors = [];
  let current = "";

  before(async () => {
    mkdirSync(outputDir, { recursive: true });
    peers = await startSshPeers();
    app = await startShellwick({ env: { SSH_AUTH_SOCK: peers.agentSocket } });
    // The DOM renderer keeps the screen's text readable in the page.
    browser = await launchChromium({ extraArgs: ["--disable-webgl", "--disable-webgl2"] });
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.origin });
    page = await context.newPage();
    page.on("pageerror", (err) => pageErrors.push(err.message));
    await page.addInitScript(watchTerminalOutput);
    await page.goto(app.url);
    await page.waitForFunction(() => document.body.dataset.bridge === "ready", null, { timeout: 15_000 });
  });

  afterEach(async () => {
    // Each test's final page, to look at.
    if (page && current) await page.screenshot({ path: join(outputDir, `${current}.png`) });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await peers?.stop();
    assert.deepEqual(pageErrors, []);
  });

  it("generates a key on the keychain page, and deleting it says what really happens", async () => {
    current = "keychain-generate-key";
    await page.click('[data-testid="nav-keychain"]');
    await page.click('[data-testid="keychain-tab-keys"]');
    await page.locator('[data-testid="keys-empty"]').waitFor();

    await page.click('[data-testid="keychain-generate"]');
    const dialog = page.locator('[data-testid="generate-key-dialog"]');
    await dialog.waitFor();
    await dialog.locator('[data-testid="key-name"]').fill("Deploy key");
    await dialog.locator('[data-testid="key-comment"]').fill("e2e@shellwick");
    await dialog.locator('[data-testid="key-dialog-submit"]').click();
    await dialog.waitFor({ state: "detached", timeout: 30_000 });

    // The program made it: the page lists what the keychain holds.
    const { keys } = await call(app, "KeychainService", "List");
    assert.equal(keys.length, 1);
    assert.equal(keys[0].name, "Deploy key");
    assert.equal(keys[0].type, "ssh-ed25519");
    assert.equal(keys[0].generated, true);

    const row = page.locator('[data-testid="key-row"]');
    await row.waitFor();
    assert.equal(await row.count(), 1);
    assert.match((await row.textContent()) ?? "", /Deploy key.*ED25519 256/s);
    const details = page.locator('[data-testid="key-details"]');
    await details.waitFor();
    assert.equal(await details.locator('[data-testid="key-fingerprint"]').textContent(), keys[0].fingerprint);
    assert.equal(await details.locator('[data-testid="key-public"]').textContent(), keys[0].publicKey);
    assert.match(keys[0].publicKey, /^ssh-ed25519 \S+ e2e@shellwick$/);

    // A pasted fingerprint finds the key whatever its case.
    await page.fill('[data-testid="key-search"]', keys[0].fingerprint.toLowerCase());
    assert.equal(await row.count(), 1);
    await page.fill('[data-testid="key-search"]', "no such key");
    await page.locator('[data-testid="keys-empty"]').waitFor();
    await page.locator('[data-testid="key-search"]').press("Escape");
    await row.waitFor();

    await row.click();
    await page.click('[data-testid="key-delete"]');
    const confirm = page.locator('[data-testid="confirm-dialog"]');
    await confirm.waitFor();
    assert.equal(await confirm.locator("h2").textContent(), "Delete key Deploy key?");
    assert.equal(
      await confirm.locator('[data-testid="confirm-message"]').textContent(),
      "This key was generated by Shellwick and exists nowhere else. Export it first if you still need it. The deletion reaches your other devices.",
    );
    await confirm.locator("button", { hasText: "Cancel" }).click();
    await confirm.waitFor({ state: "detached" });
    assert.equal((await call(app, "KeychainService", "List")).keys.length, 1);
  });

  it("runs a snippet of three lines in the shell, each line only after the prompt returns", async () => {
    current = "snippet-runs-line-by-line";
    await page.click('[data-testid="nav-snippets"]');
    await page.click('[data-testid="snippet-new"]');
    const dialog = page.locator('[data-testid="snippet-dialog"]');
    await dialog.locator('[data-testid="snippet-name"]').fill("Three steps");
    await dialog.locator('[data-testid="snippet-commands"]').fill(
      ["sleep 1; echo first-$((40+2))", "echo second-$((50+5))", "echo third-$((60+6))"].join("\n"),
    );
    await page.keyboard.press("Control+Enter");
    await dialog.waitFor({ state: "detached" });
    await page.locator('[data-testid="snippet-row"]', { hasText: "Three steps" }).waitFor();
    assert.match((await page.locator('[data-testid="snippet-row"]').textContent()) ?? "", /3 lines/);

    // Connect, and trust the host key for good (the known-hosts test reads it).
    await page.fill('[data-testid="quick-connect-input"]', `${peers.user}@127.0.0.1:${peers.port}`);
    await page.click('[data-testid="quick-connect-submit"]');
    const ask = page.locator('[data-testid="prompt-dialog"][data-kind="hostkey-unknown"]');
    await ask.waitFor({ timeout: 20_000 });
    await ask.locator('[data-testid="prompt-choice-save"]').click();
    await page.waitForSelector('[data-testid="tab"][data-state="connected"]', { timeout: 20_000 });
    const panel = page.locator('[data-testid="session-panel"]:not([hidden])');
    await panel.locator('[data-testid="terminal"][data-phase="open"]').waitFor({ timeout: 20_000 });
    // A login shell may take long to print its first prompt on a loaded machine.
    await waitForOutput(page, /[$#] $/, 120_000);

    // Half a command of the user's own on the prompt line: the run must not type after it.
    await panel.locator('[data-testid="terminal-host"]').click();
    await page.keyboard.type("echo half");
    await waitForOutput(page, /echo half$/);

    await panel.locator('[data-testid="terminal-snippets"]').click();
    await page.locator('[data-testid="terminal-snippet-choice"]', { hasText: "Three steps" }).click();
    const run = page.locator('[data-testid="run-snippet-dialog"]');
    await run.waitFor();
    assert.equal(await run.locator("h2").textContent(), "Run Three steps");
    await run.locator('[data-testid="run-snippet-submit"]').click();
    await run.waitFor({ state: "detached" });

    const status = panel.locator('[data-testid="snippet-run-status"]');
    await status.waitFor();
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await status.getAttribute("data-typed"), "0");
    assert.match((await status.textContent()) ?? "", /finish or clear what you typed/);
    assert.doesNotMatch(await output(page), /sleep 1/);

    // The user clears the line: the run begins.
    await page.keyboard.press("Control+U");
    const text = await waitForOutput(page, /third-66/);
    await page.waitForFunction(() => document.querySelector('[data-testid="snippet-run-status"]')?.dataset.phase === "done");

    // Each command line went to the shell only after the previous command had answered:
    // lines typed early would be echoed by the terminal while "sleep" still ran.
    const at = (needle) => {
      const i = text.indexOf(needle);
      assert.ok(i >= 0, `${needle} in the output`);
      return i;
    };
    assert.ok(at("first-42") < at("echo second-"), "line 2 was typed after line 1 answered");
    assert.ok(at("second-55") < at("echo third-"), "line 3 was typed after line 2 answered");
    assert.doesNotMatch(text, /echo halfsleep|halfsleep/);
    // Each line ran once. (Its echo may show twice: readline redraws a bracketed paste.)
    for (const answer of ["first-42", "second-55", "third-66"]) assert.equal(text.split(answer).length - 1, 1, answer);
  });

  /** Saves a snippet through the program, then starts it from the terminal's snippets button. */
  async function runFromTerminal(name, lines) {
    await call(app, "SnippetService", "Save", [{ id: "", name, contents: lines.join("\n") }]);
    const panel = page.locator('[data-testid="session-panel"]:not([hidden])');
    await panel.locator('[data-testid="terminal-snippets"]').click();
    await page.locator('[data-testid="terminal-snippet-choice"]', { hasText: name }).click();
    const run = page.locator('[data-testid="run-snippet-dialog"]');
    await run.locator('[data-testid="run-snippet-submit"]').click();
    await run.waitFor({ state: "detached" });
    return panel.locator('[data-testid="snippet-run-status"]');
  }

  it("never types into a full-screen program, and goes on once the shell's prompt is back", async () => {
    current = "snippet-waits-for-full-screen-program";
    await page.locator('[data-testid="tab"]').first().click();
    const status = await runFromTerminal("Pager first", ["less /etc/services", "echo after-$((2*21))"]);
    await page.waitForFunction(() => /\x1b\[\?1049h/.test(window.__termOutput), null, { timeout: 10_000 });
    await new Promise((r) => setTimeout(r, 1500));
    assert.match((await status.textContent()) ?? "", /a full-screen program holds the screen/);
    assert.equal(await status.getAttribute("data-typed"), "1");
    assert.doesNotMatch(await output(page), /echo after-/);
    assert.equal(await status.locator('[data-testid="snippet-run-type-now"]').isDisabled(), true);
    await page.screenshot({ path: join(outputDir, "snippet-waits-for-full-screen-program-midway.png") });

    await page.keyboard.press("q");
    await waitForOutput(page, /after-42/);
    await page.waitForFunction(() => document.querySelector('[data-testid="snippet-run-status"]')?.dataset.phase === "done");
  });

  it("stops at another shell's prompt and never types the rest into either shell", async () => {
    current = "snippet-pauses-at-nested-shell";
    const status = await runFromTerminal("Nested shell", [
      "env PS1='nested@box:~$ ' bash --norc --noprofile",
      "echo inner-$((3*3))",
    ]);
    await waitForOutput(page, /nested@box:~\$ $/);
    await page.waitForFunction(() => document.querySelector('[data-testid="snippet-run-status"]')?.dataset.phase === "foreign");
    await page.screenshot({ path: join(outputDir, "snippet-pauses-at-nested-shell-midway.png") });

    // The user leaves the nested shell: the first shell's prompt is back, and still nothing is typed.
    await page.keyboard.type("exit");
    await page.keyboard.press("Enter");
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await status.getAttribute("data-phase"), "foreign");
    assert.doesNotMatch(await output(page), /echo inner-/);

    await status.locator('[data-testid="snippet-run-stop"]').click();
    assert.equal(await status.getAttribute("data-phase"), "stopped");
    assert.match((await status.textContent()) ?? "", /stopped after 1 of 2 lines/);
  });

  it("lists the saved host key on the known-hosts page and removes it", async () => {
    current = "known-hosts-remove";
    await page.click('[data-testid="nav-knownhosts"]');
    const row = page.locator('[data-testid="known-host-row"]');
    await row.first().waitFor({ timeout: 10_000 });
    assert.equal(await row.count(), 1);
    assert.match((await row.textContent()) ?? "", new RegExp(`\\[127\\.0\\.0\\.1\\]:${peers.port}.*ssh-ed25519`, "s"));
    assert.equal(await row.locator('[data-testid="known-host-fingerprint"]').textContent(), peers.hostFingerprint);
    assert.equal(await page.textContent('[data-testid="page-count"]'), "1 key");

    // Search ignores case on both sides.
    await page.fill('[data-testid="known-hosts-filter"]', peers.hostFingerprint.toUpperCase());
    assert.equal(await row.count(), 1);
    await page.fill('[data-testid="known-hosts-filter"]', "not-a-host");
    assert.equal(await page.textContent('[data-testid="known-hosts-empty"]'), "No matches");
    await page.fill('[data-testid="known-hosts-filter"]', "");

    await row.locator('[data-testid="known-host-remove"]').click();
    const confirm = page.locator('[data-testid="confirm-dialog"]');
    assert.equal(await confirm.locator("h2").textContent(), `Remove host key for [127.0.0.1]:${peers.port}?`);
    await confirm.locator('[data-testid="confirm-button"]').click();
    await confirm.waitFor({ state: "detached" });
    await page.locator('[data-testid="known-hosts-empty"]').waitFor();
    assert.match(
      (await page.textContent('[data-testid="known-hosts-empty"]')) ?? "",
      /No known hosts yet\. Keys appear here after you accept them\./,
    );
    const file = join(app.dataDir, "known_hosts");
    const lines = existsSync(file) ? readFileSync(file, "utf8").split("\n").filter((l) => l.startsWith(`[127.0.0.1]:${peers.port} `)) : [];
    assert.deepEqual(lines, []);
    assert.deepEqual(await call(app, "HostKeyService", "List"), []);
  });
});
