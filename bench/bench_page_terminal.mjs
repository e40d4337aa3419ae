// Terminal output through the whole program to a real page: the program in
// browser mode, a real sshd, headless Chromium drawing the terminal. A shell
// prints a large base64 stream followed by a marker; the time until the
// marker is on screen is the time the emulator took to take in every byte
// (frames are acknowledged only once the emulator has processed them, so
// nothing can run ahead). Against `ssh -tt` printing the same stream into a
// pty on the same sshd in the same run.
//
// Usage: node bench/bench_page_terminal.mjs [MiB [ROUNDS]] (defaults 16, 3),
// with SHELLWICK_BIN naming the program (default build/application/shellwick).
// The page picks its renderer; without a GPU that is the DOM renderer, whose
// rows the benchmark reads (a forced WebGL renderer cannot be read back).

import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
process.env.SHELLWICK_BIN ??= join(root, "build/application/shellwick");
const frontend = join(root, "application/frontend");
const { launchChromium, startShellwick } = await import(join(frontend, "e2e/harness.mjs"));
const { startSshPeers } = await import(join(frontend, "e2e/ssh-peers.mjs"));

const mib = Number(process.argv[2] ?? 16);
const rounds = Number(process.argv[3] ?? 3);
const inputBytes = Math.round(mib * 1024 * 1024);
// base64 writes lines of 76 characters; the pty turns each newline into CR LF.
const base64Chars = 4 * Math.ceil(inputBytes / 3);
const outputBytes = base64Chars + 2 * Math.ceil(base64Chars / 76);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

async function sshRate(peers) {
  const started = performance.now();
  await new Promise((resolve, reject) => {
    const child = spawn(
      "ssh",
      ["-tt", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
        "-p", String(peers.port), `${peers.user}@127.0.0.1`, `head -c ${inputBytes} /dev/urandom | base64`],
      { env: { ...process.env, SSH_AUTH_SOCK: peers.agentSocket }, stdio: ["pipe", "pipe", "inherit"] },
    );
    let received = 0;
    child.stdout.on("data", (d) => (received += d.length));
    child.on("exit", (code) => (code === 0 && received >= outputBytes ? resolve() : reject(new Error(`ssh exited ${code} after ${received} bytes`))));
  });
  return outputBytes / ((performance.now() - started) / 1000);
}

async function openTerminal(page, app, peers) {
  await page.goto(app.url);
  await page.waitForFunction(() => document.body.dataset.bridge === "ready", null, { timeout: 15_000 });
  await page.fill('[data-testid="quick-connect-input"]', `${peers.user}@127.0.0.1:${peers.port}`);
  await page.click('[data-testid="quick-connect-submit"]');
  const dialog = page.locator('[data-testid="prompt-dialog"][data-kind="hostkey-unknown"]');
  await dialog.waitFor({ timeout: 20_000 });
  await dialog.locator('[data-testid="prompt-choice-once"]').click();
  await page.waitForSelector('[data-testid="terminal"][data-phase="open"]', { timeout: 20_000 });
  await page.locator('[data-testid="terminal-host"]').first().click();
}

/** Whether the DOM renderer's rows show the marker. */
async function markerShown(page, marker) {
  return page.evaluate((m) => document.querySelector(".xterm-rows")?.textContent?.includes(m) ?? false, marker);
}

async function pageRate(page) {
  const marker = `END${Date.now() % 1_000_000}`;
  const started = performance.now();
  // The marker is made by the shell so the echoed command line never matches it.
  await page.keyboard.type(`head -c ${inputBytes} /dev/urandom | base64; echo ${marker.slice(0, 3)}''${marker.slice(3)}\n`);
  const deadline = Date.now() + Number(process.env.SHELLWICK_BENCH_TIMEOUT_MS ?? 600_000);
  while (!(await markerShown(page, marker))) {
    if (Date.now() > deadline) {
      const screen = await page.evaluate(() => document.querySelector(".xterm-rows")?.textContent ?? "(no DOM rows)");
      throw new Error(`the marker ${marker} never showed; the screen ends with: ${screen.slice(-300)}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  return outputBytes / ((performance.now() - started) / 1000);
}

const peers = await startSshPeers();
const app = await startShellwick({ env: { SSH_AUTH_SOCK: peers.agentSocket } });
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await openTerminal(page, app, peers);
  const renderer = await page.getAttribute('[data-testid="terminal"]', "data-renderer");
  if (renderer !== "dom") throw new Error(`the page draws with ${renderer}; this benchmark reads the DOM renderer's rows`);
  const ours = [];
  const theirs = [];
  // SHELLWICK_BENCH_PROFILE=FILE: the page's JavaScript profile of one more
  // round, written as a .cpuprofile (Chromium's DevTools opens it), with the
  // functions that took the most time printed.
  const profileFile = process.env.SHELLWICK_BENCH_PROFILE;
  for (let i = 0; i < rounds; i++) {
    theirs.push(await sshRate(peers));
    ours.push(await pageRate(page));
  }
  if (profileFile) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.start");
    await pageRate(page);
    const { profile } = await cdp.send("Profiler.stop");
    writeFileSync(profileFile, JSON.stringify(profile));
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    profile.samples.forEach((id, i) => {
      const f = byId.get(id).callFrame;
      const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
    });
    const total = [...self.values()].reduce((a, b) => a + b, 0);
    console.log(`page profile (${(total / 1000).toFixed(1)} s sampled), most self time:`);
    for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25))
      console.log(`  ${ms.toFixed(0).padStart(6)} ms  ${k}`);
  }
  const fmt = (r) => `${(r / 1024 / 1024).toFixed(2)} MiB/s`;
  console.log(`page terminal flood (${mib} MiB input, ${rounds} rounds, renderer ${renderer}):`);
  console.log(`  shellwick page  median ${fmt(median(ours))}  [${ours.map(fmt).join(", ")}]`);
  console.log(`  ssh -tt         median ${fmt(median(theirs))}  [${theirs.map(fmt).join(", ")}]`);
  console.log(`  ratio           ${(median(ours) / median(theirs)).toFixed(2)}x`);
} finally {
  await browser.close();
  await app.stop();
  await peers.stop();
}
