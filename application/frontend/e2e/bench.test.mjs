// The diagnostic page's run from end to end: the page in Chromium, the
// program in browser mode and a real sshd. The run reports each result to the
// program, which logs it; the test reads the program's log as any tool that
// collects bench results would.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { frontendDir, launchChromium, startShellwick } from "./harness.mjs";
import { freePort, sshUnavailable, startSshPeers } from "./ssh-peers.mjs";

const skip = sshUnavailable();

/** Screenshots of each test's final page; the folder is ignored by git. */
const outputDir = join(frontendDir, "../../test-results/e2e");

async function screenshot(page, name) {
  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, `${name}.png`), fullPage: true });
}

/** The names of the "mark" lines in the program's log, in the order logged. */
function markNames(logFile) {
  if (!existsSync(logFile)) return [];
  const names = [];
  for (const line of readFileSync(logFile, "utf8").split("\n")) {
    const match = / mark name=(?:"((?:[^"\\]|\\.)*)"|(\S+))/.exec(line);
    if (match) names.push(match[1] !== undefined ? match[1].replace(/\\(.)/g, "$1") : match[2]);
  }
  return names;
}

/** "bench:NAME k=v k=v" as { name, values }. */
function parseMark(mark) {
  const [name, ...pairs] = mark.split(" ");
  return { name, values: Object.fromEntries(pairs.map((pair) => pair.split("=")).map(([k, v]) => [k, Number(v)])) };
}

async function waitForEnd(page, timeout) {
  await page.waitForFunction(() => ["done", "error"].includes(document.querySelector('[data-testid="bench"]')?.dataset.state ?? ""), null, {
    timeout,
  });
}

describe("the bench page against a real sshd", { skip: skip ?? false, timeout: 600_000 }, () => {
  let peers;
  let app;
  let browser;
  let logDir;
  let logFile;
  let target;

  before(async () => {
    peers = await startSshPeers();
    target = `${peers.user}@127.0.0.1:${peers.port}`;
    logDir = mkdtempSync(join(tmpdir(), "shellwick-bench-log-"));
    logFile = join(logDir, "shellwick.log");
    app = await startShellwick({
      env: { SSH_AUTH_SOCK: peers.agentSocket, SHELLWICK_TARGET: target, SHELLWICK_LOG_FILE: logFile },
      // The server's key is known already, so the automatic run asks nothing.
      prepareDataDir: (dir) => writeFileSync(join(dir, "known_hosts"), `[127.0.0.1]:${peers.port} ${peers.hostPublicKey}\n`, { mode: 0o600 }),
    });
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await peers?.stop();
    if (logDir) rmSync(logDir, { recursive: true, force: true });
  });

  it("runs at once with the default target and reports every result in order, ending with bench:done", async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
    const pageErrors = [];
    page.on("pageerror", (err) => pageErrors.push(err.message));
    const before = markNames(logFile).length;
    await page.goto(`${app.url}#/bench/auto?size=4&samples=20`);
    await waitForEnd(page, 300_000);

    const marks = markNames(logFile).slice(before).filter((name) => name.startsWith("bench:"));
    const errorText = (await page.locator('[data-testid="bench-error"]').allTextContents()).join(" ");
    assert.equal(marks.at(-1), "bench:done", `the run ended with ${marks.at(-1)} ${errorText}\n${marks.join("\n")}`);
    assert.deepEqual(
      marks.map((mark) => parseMark(mark).name),
      [
        "bench:connected",
        "bench:stats:connected",
        "bench:write",
        "bench:stats:write",
        "bench:read",
        "bench:stats:read",
        "bench:flood",
        "bench:stats:flood",
        "bench:echo-idle",
        "bench:stats:echo-idle",
        "bench:echo-busy",
        "bench:stats:echo-busy",
        "bench:stats:cleanup",
        "bench:done",
      ],
    );
    const result = Object.fromEntries(marks.map(parseMark).map(({ name, values }) => [name, values]));

    assert.equal(result["bench:write"].bytes, 4 * 1024 * 1024);
    // The read carried the whole file (plus the echoed command, line ends and the marker).
    assert.ok(result["bench:read"].bytes >= 4 * 1024 * 1024, `read ${result["bench:read"].bytes} bytes`);
    for (const stage of ["bench:read", "bench:flood"]) {
      const { mibps, seconds, maxFrameGapMs } = result[stage];
      assert.ok(mibps > 0 && Number.isFinite(mibps), `${stage} throughput ${mibps}`);
      assert.ok(seconds > 0, `${stage} took ${seconds} s`);
      assert.ok(maxFrameGapMs > 0, `${stage} frame gap ${maxFrameGapMs}`);
    }
    // Five seconds of output, then whatever was still on its way.
    assert.ok(result["bench:flood"].seconds >= 4.5, `flood lasted ${result["bench:flood"].seconds} s`);
    for (const stage of ["bench:echo-idle", "bench:echo-busy"]) {
      const { medianMs, p99Ms, samples } = result[stage];
      assert.equal(samples, 20);
      // Generous: a loaded machine is slow, but an echo that takes seconds is a fault.
      assert.ok(medianMs > 0 && medianMs <= p99Ms && p99Ms < 5_000, `${stage} median ${medianMs} ms, p99 ${p99Ms} ms`);
    }
    for (const [name, values] of Object.entries(result)) {
      if (name.startsWith("bench:stats:")) assert.ok(values.tasks >= 1 && values.rssBytes > 0, `${name} ${JSON.stringify(values)}`);
    }

    // The page shows the default target and a row per result.
    assert.equal(await page.inputValue('[data-testid="bench-target"]'), target);
    const rows = await page.locator('[data-testid="bench-result"]').evaluateAll((els) => els.map((el) => el.dataset.name));
    assert.deepEqual(rows, marks.slice(0, -1).map((mark) => parseMark(mark).name.slice("bench:".length)));
    assert.equal(await page.textContent('[data-testid="bench-status"]'), "The run is complete.");
    assert.deepEqual(pageErrors, []);
    await screenshot(page, "bench-auto-run");
    await page.close();
  });

  it("reports a target that cannot be reached with the program's message and bench:error", async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(`${app.url}#/bench`);
    await page.waitForFunction(() => document.body.dataset.bridge === "ready", null, { timeout: 15_000 });
    assert.equal(await page.getAttribute('[data-testid="bench-target"]', "placeholder"), "user@host:port");
    assert.equal(await page.inputValue('[data-testid="bench-size"]'), "500");
    assert.equal(await page.inputValue('[data-testid="bench-samples"]'), "200");

    // The form refuses what it cannot run before connecting anywhere.
    await page.fill('[data-testid="bench-size"]', "0");
    await page.click('[data-testid="bench-run"]');
    assert.equal(await page.textContent('[data-testid="bench-error"]'), "Enter a size from 1 to 100000 MB.");
    assert.equal(await page.getAttribute('[data-testid="bench"]', "data-state"), "idle");

    const closedPort = await freePort();
    const before = markNames(logFile).length;
    await page.fill('[data-testid="bench-target"]', `${peers.user}@127.0.0.1:${closedPort}`);
    await page.fill('[data-testid="bench-size"]', "1");
    await page.fill('[data-testid="bench-samples"]', "5");
    await page.click('[data-testid="bench-run"]');
    await waitForEnd(page, 60_000);

    assert.equal(await page.getAttribute('[data-testid="bench"]', "data-state"), "error");
    const shown = (await page.textContent('[data-testid="bench-error"]')) ?? "";
    assert.match(shown, /^The run stopped while measuring the connection: \S/);
    assert.ok(!shown.includes("Something went wrong"), `the program's own message is shown: ${shown}`);
    // The page says the run ended only once its last mark reached the program.
    const marks = markNames(logFile).slice(before).filter((name) => name.startsWith("bench:"));
    assert.equal(marks.length, 1, marks.join("\n"));
    assert.equal(marks[0], `bench:error connect: ${shown.slice("The run stopped while measuring the connection: ".length)}`);
    await screenshot(page, "bench-unreachable-target");
    await page.close();
  });
});
