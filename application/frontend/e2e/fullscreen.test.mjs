// Full-screen programs in one terminal tab, through the page in Chromium,
// against a real sshd: each starts, draws its screen, takes keys (and mouse
// clicks where it reports them), survives a window resize, quits, and the
// shell's prompt and a following command's output are drawn afterwards.
// Any page error fails the run.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchChromium, startShellwick } from "./harness.mjs";
import { newConnectedSession, quickConnect } from "./session-steps.mjs";
import { freePort, passwordUser, sshUnavailable, startSshPeers } from "./ssh-peers.mjs";

const skip = sshUnavailable();
const panel = '[data-testid="session-panel"]:not([hidden])';
const shots = process.env.E2E_SHOTS ?? mkdtempSync(join(tmpdir(), "shellwick-fullscreen-"));
mkdirSync(shots, { recursive: true });

/** The visible terminal's rows as the DOM renderer drew them. */
async function screenRows(page) {
  return page.evaluate((selector) => {
    const rows = document.querySelector(`${selector} .xterm-rows`);
    return rows ? Array.from(rows.children, (row) => (row.textContent ?? "").replace(/\u00a0/g, " ")) : [];
  }, panel);
}

async function waitForScreen(page, pattern, timeout = 15_000) {
  const deadline = Date.now() + timeout;
  let rows = [];
  while (Date.now() < deadline) {
    rows = await screenRows(page);
    const match = pattern.exec(rows.join("\n"));
    if (match) return match;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the terminal never showed ${pattern}; it shows:\n${rows.join("\n")}`);
}

async function waitForNoScreen(page, pattern, timeout = 15_000) {
  const deadline = Date.now() + timeout;
  let rows = [];
  while (Date.now() < deadline) {
    rows = await screenRows(page);
    if (!pattern.test(rows.join("\n"))) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the terminal still shows ${pattern}:\n${rows.join("\n")}`);
}

async function typeLine(page, line) {
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

async function termSize(page) {
  const view = page.locator(`${panel} [data-testid="terminal"]`);
  return { columns: Number(await view.getAttribute("data-columns")), rows: Number(await view.getAttribute("data-rows")) };
}

/**
 * Resizes the window and waits until the terminal has taken the new size and
 * the program has drawn for it: until its last row shows `bottom` when given,
 * else until the screen has stayed the same for half a second. Keys sent
 * while a program still handles the size change may be dropped by it.
 */
async function resize(page, width, height, bottom = null) {
  const before = await termSize(page);
  await page.setViewportSize({ width, height });
  await page.waitForFunction(
    ({ selector, rows }) => Number(document.querySelector(`${selector} [data-testid="terminal"]`)?.getAttribute("data-rows")) !== rows,
    { selector: panel, rows: before.rows },
    { timeout: 10_000 },
  );
  const size = await termSize(page);
  if (bottom) {
    const deadline = Date.now() + 15_000;
    let rows = [];
    while (!bottom.test((rows = await screenRows(page)).at(-1) ?? "")) {
      if (Date.now() > deadline) throw new Error(`after the resize the last row never showed ${bottom}:\n${rows.join("\n")}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    return size;
  }
  let last = "";
  let since = Date.now();
  for (const deadline = Date.now() + 5_000; Date.now() < deadline && Date.now() - since < 500; ) {
    await new Promise((r) => setTimeout(r, 100));
    const text = (await screenRows(page)).join("\n");
    if (text !== last) [last, since] = [text, Date.now()];
  }
  return size;
}

/** Clicks the middle of the first cell showing `text` (searched from the bottom row up). */
async function clickText(page, text) {
  const rows = await screenRows(page);
  const y = rows.findLastIndex((row) => row.includes(text));
  assert.ok(y >= 0, `no row shows ${text}:\n${rows.join("\n")}`);
  const x = rows[y].indexOf(text);
  const box = await page.locator(`${panel} .xterm-screen`).boundingBox();
  const { columns, rows: count } = await termSize(page);
  await page.mouse.click(box.x + (x + 0.5) * (box.width / columns), box.y + (y + 0.5) * (box.height / count));
}

/** Presses Return until the screen shows `pattern`, at most `times` times. */
async function pressUntil(page, pattern, times) {
  for (let i = 0; i < times; i++) {
    await page.keyboard.press("Enter");
    try {
      return await waitForScreen(page, pattern, 2_000);
    } catch {
      // Not yet: the next screen is one more Return away.
    }
  }
  return waitForScreen(page, pattern, 2_000);
}

/** After a program quits: the prompt takes a command again and its output is drawn. */
let checks = 0;
async function shellAnswers(page) {
  const n = ++checks;
  await typeLine(page, `echo after-${n}-$((${n}*111))`);
  await waitForScreen(page, new RegExp(`^after-${n}-${n * 111}\\s*$`, "m"));
}

describe("full-screen programs in a terminal tab", { skip: skip ?? false, timeout: 300_000 }, () => {
  let peers;
  let app;
  let browser;
  let page;
  const pageErrors = [];
  const loggedFaults = [];
  let bigRows = 0;

  const big = { width: 1280, height: 800 };
  const small = { width: 1000, height: 640 };

  before(async () => {
    peers = await startSshPeers();
    app = await startShellwick({ env: { SSH_AUTH_SOCK: peers.agentSocket } });
    // The DOM renderer draws rows the test can read.
    browser = await launchChromium({ extraArgs: ["--disable-webgl", "--disable-webgl2"] });
    page = await browser.newPage({ viewport: big });
    page.on("pageerror", (err) => pageErrors.push(err.message));
    page.on("console", (msg) => {
      if (msg.type() === "error" && msg.text().startsWith("terminal:")) loggedFaults.push(msg.text());
    });
    await page.goto(app.url);
    await page.waitForFunction(() => document.body.dataset.bridge === "ready", null, { timeout: 15_000 });
    await quickConnect(page, `${peers.user}@127.0.0.1:${peers.port}`);
    await newConnectedSession(page, []);
    await page.waitForSelector(`${panel} [data-testid="terminal"][data-phase="open"]`, { timeout: 20_000 });
    await page.locator(`${panel} [data-testid="terminal-host"]`).click();
    bigRows = (await termSize(page)).rows;
    await typeLine(page, "export LANG=C.UTF-8 EDITOR=vi; cd $(mktemp -d)");
    await shellAnswers(page);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await peers?.stop();
  });

  // Every step ends with the page free of errors and the emulator's guard silent.
  const step = (name, body) =>
    it(name, async () => {
      // Each program starts in the large window, whatever the one before left.
      if ((await termSize(page)).rows !== bigRows) {
        await page.setViewportSize(big);
        await page.waitForFunction(
          ({ selector, rows }) => Number(document.querySelector(`${selector} [data-testid="terminal"]`)?.getAttribute("data-rows")) === rows,
          { selector: panel, rows: bigRows },
          { timeout: 10_000 },
        );
      }
      try {
        await body();
      } catch (err) {
        await page.screenshot({ path: join(shots, `failed-${name.replace(/\W+/g, "-")}.png`) }).catch(() => {});
        throw err;
      }
      assert.deepEqual(pageErrors, []);
      assert.deepEqual(loggedFaults, []);
    });

  step("answers the queries programs send, through the shell", async () => {
    // The reply is read by the shell itself and printed back quoted.
    await typeLine(page, `printf '\\e[?1$p'; IFS= read -rs -d y -t 3 r; echo "mode:\${r#?}y"`);
    await waitForScreen(page, /^mode:\[\?1;2\$y\s*$/m);
    await typeLine(page, `printf '\\e]11;?\\a'; IFS= read -rs -d $'\\a' -t 3 r; echo "bg:\${r#??}"`);
    await waitForScreen(page, /^bg:11;rgb:[0-9a-f]{4}\/[0-9a-f]{4}\/[0-9a-f]{4}\s*$/m);
    await typeLine(page, `printf '\\e[18t'; IFS= read -rs -d t -t 3 r; echo "size:\${r#??}t=$(stty size)"`);
    const size = await termSize(page);
    await waitForScreen(page, new RegExp(`^size:8;${size.rows};${size.columns}t=${size.rows} ${size.columns}\\s*$`, "m"));
  });

  step("vi: edits and writes a file, and follows a resize", async () => {
    await typeLine(page, "vi notes.txt");
    await waitForScreen(page, /"notes\.txt" \[New\]/);
    await waitForScreen(page, /^~\s*$/m);
    await page.keyboard.type("ia == b -> c");
    await page.keyboard.press("Escape");
    await waitForScreen(page, /^a == b -> c\s*$/m);
    await page.screenshot({ path: join(shots, "vi.png") });
    const { rows } = await resize(page, small.width, small.height);
    await typeLine(page, ":set lines?");
    await waitForScreen(page, new RegExp(`lines=${rows}\\b`));
    await waitForScreen(page, /^a == b -> c\s*$/m);
    await typeLine(page, ":wq");
    await waitForNoScreen(page, /^~\s*$/m);
    await resize(page, big.width, big.height);
    await typeLine(page, "cat notes.txt");
    await waitForScreen(page, /^a == b -> c\s*$/m);
    await shellAnswers(page);
  });

  step("less: pages to the end and quits", async () => {
    await typeLine(page, "seq 1 500 | less");
    await waitForScreen(page, /^1\s*\n2\s*\n3\s*$/m);
    await page.keyboard.press("G");
    await waitForScreen(page, /^500\s*\n\(END\)/m);
    await resize(page, small.width, small.height, /^\(END\)|^:/);
    await page.keyboard.press("g");
    await waitForScreen(page, /^1\s*\n2\s*$/m);
    await page.keyboard.press("q");
    await waitForNoScreen(page, /\(END\)|^:\s*$/m);
    await resize(page, big.width, big.height);
    await shellAnswers(page);
  });

  step("man: shows a page and quits", async () => {
    // A page of the test's own: minimal systems install no manual pages.
    await typeLine(page, "printf '.TH DEMO 1\\n.SH NAME\\ndemo \\\\- shows a page\\n.SH DESCRIPTION\\nBold \\\\fBtext\\\\fR here.\\n' > demo.1");
    await typeLine(page, "man -l demo.1");
    await waitForScreen(page, /DEMO\(1\)/);
    await waitForScreen(page, /^\s+demo - shows a page\s*$/m);
    // man formats the page again for the new width.
    await resize(page, small.width, small.height, /Manual page demo|\(END\)/);
    await waitForScreen(page, /^\s+demo - shows a page\s*$/m);
    await page.keyboard.press("q");
    await waitForNoScreen(page, /DEMO\(1\)/);
    await resize(page, big.width, big.height);
    await shellAnswers(page);
  });

  step("top: draws its table, takes a key, and quits", async () => {
    await typeLine(page, "top -d 1");
    await waitForScreen(page, /^Tasks:/m);
    await waitForScreen(page, /PID USER/);
    await resize(page, small.width, small.height);
    await waitForScreen(page, /PID USER/);
    await page.keyboard.press("q");
    // top leaves its last table on the shell's screen; the prompt follows it.
    await waitForScreen(page, /PID USER[^]*\n\S*[#$]\s*$/);
    await resize(page, big.width, big.height);
    await shellAnswers(page);
  });

  step("htop: draws, follows a resize, and quits on a click on Quit", async () => {
    await typeLine(page, "htop");
    await waitForScreen(page, /F10Quit/);
    await waitForScreen(page, /PID USER/);
    await page.screenshot({ path: join(shots, "htop.png") });
    await resize(page, small.width, small.height, /F10Quit/);
    // htop asks for mouse reports: the click reaches it as one.
    await clickText(page, "Quit");
    await waitForNoScreen(page, /F10Quit/);
    await resize(page, big.width, big.height);
    await shellAnswers(page);
  });

  step("nano: edits, writes and exits", async () => {
    await typeLine(page, "nano -R draft.txt");
    await waitForScreen(page, /GNU nano/);
    await page.keyboard.type("x != y");
    await waitForScreen(page, /^x != y\s*$/m);
    await resize(page, small.width, small.height, /\^X Exit/);
    await waitForScreen(page, /^x != y\s*$/m);
    await page.keyboard.press("Control+o");
    await waitForScreen(page, /File Name to Write/);
    await page.keyboard.press("Enter");
    await page.keyboard.press("Control+x");
    await waitForNoScreen(page, /GNU nano/);
    await resize(page, big.width, big.height);
    await typeLine(page, "cat draft.txt");
    await waitForScreen(page, /^x != y\s*$/m);
    await shellAnswers(page);
  });

  step("tmux: runs a shell inside, follows a resize, and exits", async () => {
    await typeLine(page, "tmux -f /dev/null -L e2e new -s fs");
    await waitForScreen(page, /\[fs\]/);
    await typeLine(page, "echo in-tmux-$((5*5))");
    await waitForScreen(page, /^in-tmux-25\s*$/m);
    const { rows, columns } = await resize(page, small.width, small.height, /\[fs\]/);
    await typeLine(page, "stty size");
    await waitForScreen(page, new RegExp(`^${rows - 1} ${columns}\\s*$`, "m"));
    await typeLine(page, "exit");
    await waitForScreen(page, /\[exited\]/);
    await resize(page, big.width, big.height);
    await shellAnswers(page);
  });

  step("mc: draws its panels and quits through a click on Quit", async () => {
    await typeLine(page, "mc -u");
    await waitForScreen(page, /Left\s+File\s+Command\s+Options\s+Right/);
    await page.screenshot({ path: join(shots, "mc.png") });
    await resize(page, small.width, small.height, /10Quit/);
    // mc asks for mouse reports too; it quits without asking again.
    await clickText(page, "Quit");
    await waitForNoScreen(page, /10Quit/);
    await resize(page, big.width, big.height);
    await shellAnswers(page);
  });

  step("watch: redraws its command's output and stops on Ctrl+C", async () => {
    await typeLine(page, "watch -n 0.5 'echo watched-$((3*4)); date +%N'");
    await waitForScreen(page, /^Every 0\.5s/m);
    await waitForScreen(page, /^watched-12\s*$/m);
    const first = (await screenRows(page)).join("\n");
    await resize(page, small.width, small.height);
    await page.waitForFunction(
      ({ selector, first }) => {
        const rows = document.querySelector(`${selector} .xterm-rows`);
        const text = rows ? Array.from(rows.children, (row) => (row.textContent ?? "").replace(/\u00a0/g, " ")).join("\n") : "";
        return /watched-12/.test(text) && text !== first;
      },
      { selector: panel, first },
      { timeout: 10_000 },
    );
    await page.keyboard.press("Control+c");
    await waitForNoScreen(page, /^Every 0\.5s/m);
    await resize(page, big.width, big.height);
    await shellAnswers(page);
  });

  step("the alternate screen: drawn over, and the shell's screen comes back", async () => {
    await typeLine(page, "echo kept-on-primary");
    await waitForScreen(page, /^kept-on-primary\s*$/m);
    await typeLine(page, "printf '\\e[?1049h\\e[2J\\e[Hon-alternate\\n'; read -r -s -n 1; printf '\\e[?1049l'");
    await waitForScreen(page, /^on-alternate\s*$/m);
    await waitForNoScreen(page, /kept-on-primary/);
    await resize(page, small.width, small.height);
    await page.keyboard.press("x");
    await waitForScreen(page, /^kept-on-primary\s*$/m);
    await waitForNoScreen(page, /^on-alternate\s*$/m);
    await resize(page, big.width, big.height);
    await shellAnswers(page);
  });

  step("bracketed paste: a paste reaches a program that asked for it marked as one", async () => {
    await typeLine(page, "printf '\\e[?2004h'; cat -v; printf '\\e[?2004l'");
    await new Promise((r) => setTimeout(r, 300));
    await page.evaluate((selector) => {
      const target = document.querySelector(`${selector} .xterm-helper-textarea`);
      const data = new DataTransfer();
      data.setData("text/plain", "pasted == text");
      target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, panel);
    await page.keyboard.press("Enter");
    await waitForScreen(page, /^\^\[\[200~pasted == text\^\[\[201~\s*$/m);
    await page.keyboard.press("Control+d");
    await shellAnswers(page);
  });

  step("vttest: the cursor-movement and screen-feature tests draw", async () => {
    await typeLine(page, "vttest");
    await waitForScreen(page, /VT100 test program/);
    await waitForScreen(page, /Test of cursor movements/);
    await page.screenshot({ path: join(shots, "vttest-menu.png") });
    await typeLine(page, "1");
    // The first screen: a frame of E's and +'s around the text.
    await waitForScreen(page, /^\*{10,}/m);
    await waitForScreen(page, /E{10,}/);
    await page.screenshot({ path: join(shots, "vttest-cursor-1.png") });
    // The same frame again in 132 columns (which the page does not switch to), then autowrap.
    await pressUntil(page, /Test of autowrap/, 3);
    await page.screenshot({ path: join(shots, "vttest-cursor-2.png") });
    await pressUntil(page, /Enter choice number/, 8);
    await typeLine(page, "2");
    await waitForScreen(page, /Test of WRAP AROUND mode setting/);
    await page.screenshot({ path: join(shots, "vttest-screen-1.png") });
    await pressUntil(page, /Test of TAB setting\/resetting/, 3);
    await page.screenshot({ path: join(shots, "vttest-screen-2.png") });
    await pressUntil(page, /Enter choice number/, 20);
    await typeLine(page, "0");
    await waitForNoScreen(page, /Enter choice number/);
    await page.keyboard.press("Control+l");
    await shellAnswers(page);
  });

  step("a cancelled password question reads as cancelled, not failed", async () => {
    // No agent: the program has to ask for the password.
    const plain = await startShellwick({ env: { SSH_AUTH_SOCK: "" } });
    const other = await browser.newPage({ viewport: big });
    other.on("pageerror", (err) => pageErrors.push(err.message));
    try {
      const account = passwordUser("shellwick-e2e-fullscreen");
      await other.goto(plain.url);
      await other.waitForFunction(() => document.body.dataset.bridge === "ready", null, { timeout: 15_000 });
      await quickConnect(other, `${account.user}@127.0.0.1:${peers.port}`);
      const hostKey = other.locator('[data-testid="prompt-dialog"][data-kind="hostkey-unknown"]');
      await hostKey.waitFor({ timeout: 15_000 });
      await hostKey.locator('[data-testid="prompt-choice-once"]').click();
      const dialog = other.locator('[data-testid="prompt-dialog"][data-kind="password"]');
      await dialog.waitFor({ timeout: 15_000 });
      await dialog.locator('[data-testid="prompt-cancel"]').click();
      await other.waitForSelector('[data-testid="tab"][data-state="failed"]', { timeout: 15_000 });
      assert.equal(await other.textContent('[data-testid="session-state"]'), "Cancelled");
      assert.equal(await other.locator('[data-testid="tab-state"]').textContent(), "Cancelled");
      assert.equal(await other.locator('[data-testid="session-error"]').count(), 0);
      assert.match((await other.locator(".session-bar .badge").getAttribute("class")) ?? "", /badge-off/);
      assert.match((await other.textContent('[data-testid="terminal"]')) ?? "", /The connection was cancelled\./);
      await other.screenshot({ path: join(shots, "cancelled.png") });

      // A failure with a long message in a narrow window: said once, whole,
      // in the terminal's place; with the terminal out of view the bar says
      // it, on one row of the same height.
      const barHeight = () => other.locator(`${panel} .session-bar`).evaluate((bar) => bar.getBoundingClientRect().height);
      const quiet = await barHeight();
      await other.setViewportSize({ width: 900, height: 640 });
      const refused = await freePort();
      await quickConnect(other, `nobody@127.0.0.1:${refused}`);
      await other.waitForFunction(() => document.querySelectorAll('[data-testid="tab"][data-state="failed"]').length === 2, null, { timeout: 20_000 });
      const message = ((await other.textContent(`${panel} [data-testid="terminal-placeholder"]`)) ?? "").trim();
      assert.ok(message.length > 40, message);
      assert.equal(await other.locator(`${panel} [data-testid="session-error"]`).count(), 0);
      assert.equal(((await other.textContent(panel)) ?? "").split(message).length - 1, 1);
      assert.equal(await barHeight(), quiet);
      await other.screenshot({ path: join(shots, "failed-bar.png") });
      await other.click(`${panel} [data-testid="layout-files"]`);
      const error = other.locator(`${panel} [data-testid="session-error"]`);
      await error.waitFor({ timeout: 5_000 });
      assert.equal(await error.textContent(), message);
      assert.equal(await error.getAttribute("title"), message);
      assert.equal(await barHeight(), quiet);
      await other.screenshot({ path: join(shots, "failed-bar-files.png") });
    } finally {
      await other.close();
      await plain.stop();
    }
  });

  step("a chosen Disconnect reads as such, in neutral colours", async () => {
    await page.click(`${panel} [data-testid="session-disconnect"]`);
    await page.waitForSelector('[data-testid="tab"][data-state="disconnected"]', { timeout: 15_000 });
    assert.equal(await page.textContent(`${panel} [data-testid="session-state"]`), "Disconnected");
    assert.equal(await page.locator(`${panel} [data-testid="session-error"]`).count(), 0);
    const exit = page.locator(`${panel} [data-testid="terminal-exit"]`);
    await exit.waitFor({ timeout: 10_000 });
    assert.equal(await exit.textContent(), "This terminal was closed.");
    const badge = await page.locator(`${panel} .session-bar .badge`).getAttribute("class");
    assert.match(badge ?? "", /badge-off/);
    await page.screenshot({ path: join(shots, "disconnected.png") });
  });
});
