// The file panes of a terminal tab from end to end: the page in Chromium, the
// program in browser mode, a real sshd with its sftp-server, and an
// ssh-agent that signs the user in. The "server" and "this computer" are the
// same machine here, so each test works in its own folders on both sides.

import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { frontendDir, launchChromium, startShellwick } from "./harness.mjs";
import { newConnectedSession, quickConnect } from "./session-steps.mjs";
import { sshUnavailable, startSshPeers } from "./ssh-peers.mjs";

const skip = sshUnavailable();
const outputDir = join(frontendDir, "../../test-results/e2e");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const pane = (kind) => `[data-testid="session-panel"]:not([hidden]) [data-testid="file-pane-${kind}"]`;
const row = (kind, name) => `${pane(kind)} [data-testid="file-row"][data-name="${name}"]`;
const transferRow = (name) => `[data-testid="session-panel"]:not([hidden]) [data-testid="transfer-row"][data-name="${name}"]`;

async function eventually(check, what, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const sha = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");

/** Types a folder into a pane's path box and waits until the pane shows it. */
async function goTo(page, kind, path) {
  const box = page.locator(`${pane(kind)} [data-testid="pane-${kind}-path"]`);
  await box.fill(path);
  await box.press("Enter");
  await page.waitForSelector(`${pane(kind)}[data-path="${path}"]`, { timeout: 20_000 });
}

async function refreshPane(page, kind) {
  await page.click(`${pane(kind)} [data-testid="pane-${kind}-refresh"]`);
}

describe("the file panes against a real sshd", { skip: skip ?? false, timeout: 600_000 }, () => {
  let peers;
  let app;
  let browser;
  let page;
  let remote;
  let local;
  let editorLog;
  const pageErrors = [];
  let current = "";

  before(async () => {
    peers = await startSshPeers();
    remote = mkdtempSync(join(tmpdir(), "shellwick-remote-"));
    local = mkdtempSync(join(tmpdir(), "shellwick-local-"));

    // The desktop's text editor for remote edits: a script that notes which
    // local copy it was asked to open.
    const desktop = mkdtempSync(join(tmpdir(), "shellwick-desktop-"));
    editorLog = join(desktop, "opened.txt");
    const editor = join(desktop, "e2e-editor.sh");
    writeFileSync(editor, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${editorLog}'\n`);
    chmodSync(editor, 0o755);
    mkdirSync(join(desktop, "data/applications"), { recursive: true });
    writeFileSync(
      join(desktop, "data/applications/e2e-editor.desktop"),
      `[Desktop Entry]\nType=Application\nName=E2E Editor\nExec=${editor} %f\nMimeType=text/plain;\nTerminal=false\n`,
    );
    mkdirSync(join(desktop, "config"), { recursive: true });
    writeFileSync(join(desktop, "config/mimeapps.list"), "[Default Applications]\ntext/plain=e2e-editor.desktop\n");

    app = await startShellwick({
      env: { SSH_AUTH_SOCK: peers.agentSocket, XDG_DATA_HOME: join(desktop, "data"), XDG_CONFIG_HOME: join(desktop, "config"), XDG_DATA_DIRS: join(desktop, "data") },
    });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    page.on("pageerror", (err) => pageErrors.push(err.message));
    await page.goto(app.url);
    await page.waitForFunction(() => document.body.dataset.bridge === "ready", null, { timeout: 15_000 });
    await quickConnect(page, `${peers.user}@127.0.0.1:${peers.port}`);
    await newConnectedSession(page, []);
    await page.click('[data-testid="session-panel"]:not([hidden]) [data-testid="layout-files"]');
    // Both panes open their home folders first.
    await page.waitForSelector(`${pane("local")}[data-path]:not([data-path=""])`, { timeout: 20_000 });
    await page.waitForSelector(`${pane("remote")}[data-path]:not([data-path=""])`, { timeout: 20_000 });
  });

  afterEach(async () => {
    if (page && current) {
      mkdirSync(outputDir, { recursive: true });
      await page.screenshot({ path: join(outputDir, `files-${current}.png`) });
    }
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await peers?.stop();
    for (const dir of [remote, local]) if (dir) rmSync(dir, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
  });

  it("opens a folder of 20,000 files and scrolls to its end; a 100,000-entry folder shows its first and last rows quickly", async () => {
    current = "large-folders";
    for (const [name, count] of [
      ["many20k", 20_000],
      ["many100k", 100_000],
    ]) {
      const dir = join(remote, name);
      mkdirSync(dir);
      const width = String(count).length;
      for (let k = 0; k < count; k++) writeFileSync(join(dir, `f${String(k).padStart(width, "0")}`), "");
    }

    await goTo(page, "remote", join(remote, "many20k"));
    assert.equal(await page.getAttribute(pane("remote"), "data-count"), "20000");
    await page.locator(`${pane("remote")} [data-testid="pane-remote-rows"]`).evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForSelector(row("remote", "f19999"), { timeout: 10_000 });

    // Enter in the path box to the first rows, and a scroll to the end to the last ones.
    const box = page.locator(`${pane("remote")} [data-testid="pane-remote-path"]`);
    const target = join(remote, "many100k");
    await box.fill(target);
    const enteredAt = Date.now();
    await box.press("Enter");
    await page.waitForSelector(row("remote", "f000000"), { timeout: 30_000 });
    const firstRowsMs = Date.now() - enteredAt;
    assert.equal(await page.getAttribute(pane("remote"), "data-count"), "100000");
    const scrolledAt = Date.now();
    await page.locator(`${pane("remote")} [data-testid="pane-remote-rows"]`).evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForSelector(row("remote", "f099999"), { timeout: 10_000 });
    const lastRowsMs = Date.now() - scrolledAt;
    // Again from the session's folder cache: the part the page and the program add to the server's read.
    await goTo(page, "remote", remote);
    await box.fill(target);
    const againAt = Date.now();
    await box.press("Enter");
    await page.waitForSelector(row("remote", "f000000"), { timeout: 30_000 });
    const cachedMs = Date.now() - againAt;
    console.log(`# 100,000 entries: Enter to first rows ${firstRowsMs} ms (read from the server), ${cachedMs} ms (cached); scroll to last rows ${lastRowsMs} ms`);
  });

  it("completes a typed path with Tab and opens it", async () => {
    current = "path-completion";
    mkdirSync(join(remote, "completion-target-folder"));
    mkdirSync(join(remote, "other-folder"));
    // Suggestions come from the session's folder cache; folders made behind
    // its back show once their folder is read again, as a refresh does.
    await goTo(page, "remote", remote);
    await refreshPane(page, "remote");
    await page.waitForSelector(row("remote", "completion-target-folder"));
    const box = page.locator(`${pane("remote")} [data-testid="pane-remote-path"]`);
    await box.fill("");
    await box.type(`${remote}/compl`);
    // The folder's suggestions come first (asked at the separator), then those of the typed start.
    await page
      .waitForFunction((selector) => document.querySelectorAll(selector).length === 1, `${pane("remote")} [data-testid="path-suggestion"]`, { timeout: 10_000 })
      .catch(async (err) => {
        const shown = await page.locator(`${pane("remote")} [data-testid="path-suggestion"]`).allTextContents();
        throw new Error(`${err.message}; box ${JSON.stringify(await box.inputValue())}, suggestions ${JSON.stringify(shown)}`);
      });
    const offered = await page.locator(`${pane("remote")} [data-testid="path-suggestion"]`).allTextContents();
    assert.deepEqual(offered, [`${remote}/completion-target-folder`]);
    await box.press("Tab");
    assert.equal(await box.inputValue(), `${remote}/completion-target-folder`);
    await box.press("Enter");
    await page.waitForSelector(`${pane("remote")}[data-path="${remote}/completion-target-folder"]`);
    assert.ok(await page.isVisible(`${pane("remote")} [data-testid="pane-remote-empty"]`));
  });

  it("creates, renames and deletes a folder", async () => {
    current = "folder-operations";
    await goTo(page, "remote", remote);
    await page.click(`${pane("remote")} [data-testid="pane-remote-new-folder"]`);
    await page.fill('[data-testid="name-dialog-input"]', "made-by-e2e");
    await page.click('[data-testid="name-dialog-submit"]');
    await page.waitForSelector(row("remote", "made-by-e2e"));
    assert.ok(statSync(join(remote, "made-by-e2e")).isDirectory());

    await page.click(row("remote", "made-by-e2e"));
    await page.keyboard.press("F2");
    const input = page.locator(`${pane("remote")} [data-testid="rename-input"]`);
    await input.fill("renamed-by-e2e");
    await input.press("Enter");
    await page.waitForSelector(row("remote", "renamed-by-e2e"));
    assert.ok(!existsSync(join(remote, "made-by-e2e")));
    assert.ok(statSync(join(remote, "renamed-by-e2e")).isDirectory());

    await page.click(row("remote", "renamed-by-e2e"));
    await page.keyboard.press("Delete");
    const message = await page.locator('[data-testid="delete-message"]').textContent();
    assert.equal(message, "This permanently deletes this folder from the server. The selected folder and everything in it will be deleted. This can't be undone.");
    await page.click('[data-testid="confirm-button"]');
    await page.waitForSelector(row("remote", "renamed-by-e2e"), { state: "detached" });
    assert.ok(!existsSync(join(remote, "renamed-by-e2e")));
  });

  it("keeps a selection across a refresh, and Ctrl+A deletes every row, also those never fetched", async () => {
    current = "select-all-delete";
    const dir = join(remote, "bulk");
    mkdirSync(dir);
    for (let k = 0; k < 2500; k++) writeFileSync(join(dir, `b${String(k).padStart(4, "0")}`), "");
    await goTo(page, "remote", dir);

    // Typing a name's start jumps to it; the selection is kept by name through a refresh.
    await page.click(row("remote", "b0000"));
    await page.keyboard.type("b0003");
    await page.waitForSelector(`${row("remote", "b0003")}[aria-selected="true"]`);
    await page.keyboard.press("Shift+ArrowDown");
    await refreshPane(page, "remote");
    await page.waitForSelector(`${row("remote", "b0004")}[aria-selected="true"]`);
    assert.equal(await page.getAttribute(row("remote", "b0003"), "aria-selected"), "true");
    assert.equal(await page.getAttribute(row("remote", "b0002"), "aria-selected"), "false");

    await page.click(row("remote", "b0001"));
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Delete");
    const message = await page.locator('[data-testid="delete-message"]').textContent();
    assert.equal(message, "This permanently deletes 2500 files from the server. This can't be undone.");
    await page.click('[data-testid="confirm-button"]');
    await page.waitForSelector(`${pane("remote")} [data-testid="pane-remote-empty"]`, { timeout: 30_000 });
    assert.deepEqual(readdirSync(dir), []);
  });

  it("drags a file from this computer to the server and back, bytes unchanged", async () => {
    current = "drag-both-ways";
    const payload = randomBytes(3 * 1024 * 1024 + 17);
    mkdirSync(join(local, "out"));
    mkdirSync(join(local, "back"));
    mkdirSync(join(remote, "dropzone"));
    writeFileSync(join(local, "out", "payload.bin"), payload);
    await goTo(page, "local", join(local, "out"));
    await goTo(page, "remote", join(remote, "dropzone"));

    await page.dragAndDrop(row("local", "payload.bin"), `${pane("remote")} [data-testid="pane-remote-rows"]`);
    await page.waitForSelector(`${transferRow("payload.bin")}[data-state="done"]`, { timeout: 30_000 });
    assert.equal(sha(join(remote, "dropzone", "payload.bin")), createHash("sha256").update(payload).digest("hex"));

    await goTo(page, "local", join(local, "back"));
    await page.waitForSelector(row("remote", "payload.bin"));
    await page.dragAndDrop(row("remote", "payload.bin"), `${pane("local")} [data-testid="pane-local-rows"]`);
    await eventually(() => existsSync(join(local, "back", "payload.bin")) && statSync(join(local, "back", "payload.bin")).size === payload.length, "the download");
    assert.equal(sha(join(local, "back", "payload.bin")), createHash("sha256").update(payload).digest("hex"));
    await page.waitForSelector(row("local", "payload.bin"));

    // "Show in folder" on the finished download opens its folder in this computer's pane.
    await goTo(page, "local", local);
    const download = page.locator(`${transferRow("payload.bin")}[data-state="done"]`).filter({ has: page.locator('[data-direction="download"]') });
    await download.locator('[data-testid="transfer-action-show"]').click();
    await page.waitForSelector(`${pane("local")}[data-path="${join(local, "back")}"]`);
  });

  it("asks about each existing file; rename for all is asked again for the next file", async () => {
    current = "conflict-rename";
    mkdirSync(join(local, "conflicts"));
    mkdirSync(join(remote, "conflicts"));
    for (const name of ["c1.txt", "c2.txt"]) {
      writeFileSync(join(local, "conflicts", name), `new ${name}\n`);
      writeFileSync(join(remote, "conflicts", name), `old ${name}\n`);
    }
    await goTo(page, "local", join(local, "conflicts"));
    await goTo(page, "remote", join(remote, "conflicts"));
    await page.click(row("local", "c1.txt"));
    await page.click(row("local", "c2.txt"), { modifiers: ["Control"] });
    await page.click(`${pane("local")} [data-testid="pane-local-transfer"]`);

    // "For all" does not carry a rename over: every file gets its own name.
    for (let k = 0; k < 2; k++) {
      const dialog = page.locator('[data-testid="prompt-dialog"][data-kind="file-exists"]');
      await dialog.waitFor({ timeout: 20_000 });
      const promptId = await dialog.getAttribute("data-prompt-id");
      const existing = await dialog.locator('[data-testid="prompt-new-name"]').inputValue();
      await dialog.locator('[data-testid="prompt-new-name"]').fill(existing.replace(".txt", "-copy.txt"));
      await dialog.locator('[data-testid="prompt-always"]').check();
      await dialog.locator('[data-testid="prompt-choice-rename"]').click();
      await page.waitForSelector(`[data-testid="prompt-dialog"][data-prompt-id="${promptId}"]`, { state: "detached", timeout: 10_000 });
    }
    await eventually(() => readdirSync(join(remote, "conflicts")).length === 4 && !readdirSync(join(remote, "conflicts")).some((n) => n.endsWith(".shellwick-part")), "both renamed uploads");
    for (const name of ["c1", "c2"]) {
      assert.equal(readFileSync(join(remote, "conflicts", `${name}.txt`), "utf8"), `old ${name}.txt\n`);
      assert.equal(readFileSync(join(remote, "conflicts", `${name}-copy.txt`), "utf8"), `new ${name}.txt\n`);
    }
    // The server's pane shows the uploads without being refreshed by hand.
    await page.waitForSelector(row("remote", "c2-copy.txt"), { timeout: 10_000 });
  });

  it("pauses and resumes a large upload", async () => {
    current = "pause-resume";
    mkdirSync(join(local, "big"));
    mkdirSync(join(remote, "big"));
    const bigPath = join(local, "big", "big.bin");
    writeFileSync(bigPath, "");
    // Sparse: reads fast and costs no disk, yet every byte crosses SFTP.
    truncateSync(bigPath, 2 * 1024 ** 3);
    await goTo(page, "local", join(local, "big"));
    await goTo(page, "remote", join(remote, "big"));
    await page.click(row("local", "big.bin"));
    await page.click(`${pane("local")} [data-testid="pane-local-transfer"]`);
    const item = page.locator(transferRow("big.bin"));
    await page.waitForSelector(`${transferRow("big.bin")}[data-state="running"]`, { timeout: 20_000 });
    await item.locator('[data-testid="transfer-action-pause"]').click();
    await page.waitForSelector(`${transferRow("big.bin")}[data-state="paused"]`, { timeout: 20_000 });
    const part = join(remote, "big", "big.bin.shellwick-part");
    assert.ok(existsSync(part), "a paused upload keeps its partial file");
    const kept = statSync(part).size;
    assert.ok(kept < 2 * 1024 ** 3, `paused before the end (${kept} bytes)`);
    // The remote pane shows the partial file as the transfer's row.
    await refreshPane(page, "remote");
    await page.waitForSelector(`${row("remote", "big.bin.shellwick-part")}.partial`);

    await item.locator('[data-testid="transfer-action-resume"]').click();
    await page.waitForSelector(`${transferRow("big.bin")}[data-state="done"]`, { timeout: 180_000 });
    assert.equal(statSync(join(remote, "big", "big.bin")).size, 2 * 1024 ** 3);
    assert.ok(!existsSync(part));
    rmSync(join(remote, "big"), { recursive: true, force: true });
    rmSync(join(local, "big"), { recursive: true, force: true });
  });

  it("edits a remote text file through its local copy", async () => {
    current = "remote-edit";
    mkdirSync(join(remote, "edit"));
    const target = join(remote, "edit", "notes.txt");
    writeFileSync(target, "before\n");
    await goTo(page, "remote", join(remote, "edit"));
    await page.dblclick(row("remote", "notes.txt"));
    const opened = await eventually(() => existsSync(editorLog) && readFileSync(editorLog, "utf8").trim().split("\n").at(-1), "the editor to be opened");
    assert.equal(readFileSync(opened, "utf8"), "before\n");
    writeFileSync(opened, "after, edited locally\n");
    await eventually(() => readFileSync(target, "utf8") === "after, edited locally\n", "the server's file to change", 30_000);
  });
});
