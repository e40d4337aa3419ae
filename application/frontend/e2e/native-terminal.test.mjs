// The native window (WebKitGTK) under Xvfb running vi and htop over a real
// sshd, driven with real X key and mouse events. Keys reaching the programs
// is seen on the server (files written); drawing is seen in screenshots of
// the X screen, which must change when a program starts and when it quits.
// Screenshots are kept in E2E_SHOTS (or a temporary folder) to look at.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { programPath } from "./harness.mjs";
import { sshUnavailable, startSshPeers } from "./ssh-peers.mjs";

function missingTool() {
  for (const tool of ["Xvfb", "xdotool", "xwd", "xwdtopnm", "pnmtopng"]) {
    try {
      execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });
    } catch {
      return `${tool} is not installed (scripts/setup.sh installs it)`;
    }
  }
  return null;
}

const skip = sshUnavailable() ?? missingTool();
const shots = process.env.E2E_SHOTS ?? mkdtempSync(join(tmpdir(), "shellwick-native-"));
mkdirSync(shots, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The X screen as raw RGB pixels, and saved as PNG under `name` when given. */
function grab(display, name) {
  const ppm = execFileSync("sh", ["-c", "xwd -root -silent | xwdtopnm 2>/dev/null"], { env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20 });
  if (name) writeFileSync(join(shots, name), execFileSync("pnmtopng", [], { input: ppm, maxBuffer: 64 << 20, stdio: ["pipe", "pipe", "ignore"] }));
  // P6 <w> <h> <max> then the pixels.
  const header = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(ppm.subarray(0, 64).toString("latin1"));
  assert.ok(header, "xwdtopnm gave no P6 image");
  return { width: Number(header[1]), height: Number(header[2]), pixels: ppm.subarray(header[0].length) };
}

/** How many pixels differ between two grabs, inside the rectangle given. */
function changed(a, b, { x0, y0, x1, y1 }) {
  let n = 0;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const i = (y * a.width + x) * 3;
      if (a.pixels[i] !== b.pixels[i] || a.pixels[i + 1] !== b.pixels[i + 1] || a.pixels[i + 2] !== b.pixels[i + 2]) n++;
    }
  }
  return n;
}

async function waitForFile(path, pattern, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (existsSync(path) && pattern.test(readFileSync(path, "utf8"))) return;
    await sleep(200);
  }
  throw new Error(`${path} never held ${pattern}`);
}

describe("the native window runs vi and htop", { skip: skip ?? false, timeout: 180_000 }, () => {
  let peers;
  let xvfb;
  let app;
  let display;
  const work = mkdtempSync(join(tmpdir(), "shellwick-native-work-"));
  const xdo = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } });
  const typeLine = (text) => {
    xdo("type", "--delay", "20", text);
    xdo("key", "Return");
  };
  // The terminal's area in the 1280×800 window at the screen's corner.
  const terminal = { x0: 300, y0: 130, x1: 1270, y1: 790 };

  before(async () => {
    peers = await startSshPeers();
    xvfb = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"], { stdio: ["ignore", "pipe", "ignore"] });
    display = await new Promise((resolve, reject) => {
      let out = "";
      xvfb.stdout.on("data", (chunk) => {
        out += chunk;
        if (out.includes("\n")) resolve(`:${out.trim()}`);
      });
      xvfb.once("exit", () => reject(new Error("Xvfb did not start")));
    });
    const data = join(work, "data");
    mkdirSync(data);
    // The server's key is known, so the connection asks nothing.
    writeFileSync(join(data, "known_hosts"), `[127.0.0.1]:${peers.port} ${peers.hostPublicKey}\n`, { mode: 0o600 });
    const env = { ...process.env, DISPLAY: display, SSH_AUTH_SOCK: peers.agentSocket, SHELLWICK_DATA_DIR: data, WEBKIT_DISABLE_COMPOSITING_MODE: "1", MESA_SHADER_CACHE_DISABLE: "true" };
    for (const v of ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"]) env[v] = join(work, v);
    app = spawn(programPath, [], { env, stdio: "ignore" });
    // The window is up once the screen is no longer black where the sidebar is drawn.
    const deadline = Date.now() + 30_000;
    for (;;) {
      const shot = grab(display);
      if (changed(shot, { ...shot, pixels: Buffer.alloc(shot.pixels.length) }, { x0: 0, y0: 0, x1: 280, y1: 200 }) > 10_000) break;
      if (Date.now() > deadline) throw new Error("the native window never drew");
      await sleep(500);
    }
    await sleep(1500);
    // Quick connect in the title bar.
    xdo("mousemove", "954", "21", "click", "1");
    typeLine(`${peers.user}@127.0.0.1:${peers.port}`);
    const marker = join(work, "ready");
    // The terminal takes the focus when it opens; typing retries until the shell answers.
    for (let i = 0; ; i++) {
      await sleep(2000);
      typeLine(`touch ${marker}`);
      try {
        await waitForFile(marker, /^/, 3000);
        break;
      } catch (err) {
        if (i === 5) throw err;
      }
    }
    typeLine("clear");
    await sleep(500);
  });

  after(async () => {
    app?.kill("SIGTERM");
    await sleep(500);
    xvfb?.kill("SIGTERM");
    await peers?.stop();
  });

  it("vi draws, takes keys, writes the file, and the shell draws again after it", async () => {
    const shell = grab(display, "native-shell.png");
    typeLine(`vi ${join(work, "native.txt")}`);
    await sleep(2000);
    const vi = grab(display, "native-vi-start.png");
    assert.ok(changed(shell, vi, terminal) > 2000, "the screen did not change when vi started");
    xdo("type", "--delay", "20", "ia == b");
    xdo("key", "Escape");
    await sleep(800);
    const typed = grab(display, "native-vi.png");
    assert.ok(changed(vi, typed, terminal) > 100, "vi's screen did not show the typed text");
    typeLine(":wq");
    await waitForFile(join(work, "native.txt"), /^a == b\n$/);
    typeLine(`echo vi-done > ${join(work, "after-vi")}`);
    await waitForFile(join(work, "after-vi"), /vi-done/);
    await sleep(800);
    const back = grab(display, "native-after-vi.png");
    assert.ok(changed(typed, back, terminal) > 2000, "the shell's screen did not come back after vi");
  });

  it("htop draws, quits on F10, and the shell draws again after it", async () => {
    typeLine("clear");
    await sleep(800);
    const shell = grab(display);
    typeLine("htop");
    await sleep(3000);
    const htop = grab(display, "native-htop.png");
    assert.ok(changed(shell, htop, terminal) > 10_000, "the screen did not change when htop started");
    xdo("key", "F10");
    await sleep(800);
    typeLine(`echo htop-done > ${join(work, "after-htop")}`);
    await waitForFile(join(work, "after-htop"), /htop-done/);
    await sleep(800);
    const back = grab(display, "native-after-htop.png");
    assert.ok(changed(htop, back, terminal) > 10_000, "the shell's screen did not come back after htop");
  });
});
