// Real SSH peers for the end-to-end tests: an OpenSSH server on a free
// loopback port that accepts one generated user key, and an ssh-agent that
// holds that key. Everything lives in one temporary folder; every process
// started here is killed when the test process ends, however it ends.

import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const sshdPath = "/usr/sbin/sshd";
const started = new Set();

process.on("exit", () => {
  for (const child of started) {
    try {
      child.kill("SIGKILL");
    } catch {
      // Already gone.
    }
  }
});

/** Why the SSH tests cannot run here, or null when they can. */
export function sshUnavailable() {
  if (typeof process.getuid === "function" && process.getuid() !== 0) {
    return "sshd needs root for its privilege separation folder";
  }
  for (const tool of [sshdPath, "/usr/bin/ssh-keygen", "/usr/bin/ssh-agent", "/usr/bin/ssh-add"]) {
    if (!existsSync(tool)) return `${tool} is not installed`;
  }
  return null;
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolveOpen) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolveOpen(true);
    });
    socket.once("error", () => resolveOpen(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function track(child) {
  started.add(child);
  const exited = new Promise((resolveExit) =>
    child.once("exit", (code, signal) => {
      started.delete(child);
      resolveExit({ code, signal });
    }),
  );
  return exited;
}

async function stopChild(child, exited) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
  await exited;
  clearTimeout(timer);
}

function keygen(path, comment) {
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path], { stdio: "ignore" });
}

/** A freshly generated public key as "type base64", for a known_hosts line that does not match. */
export function otherPublicKey() {
  const dir = mkdtempSync(join(tmpdir(), "shellwick-key-"));
  try {
    keygen(join(dir, "key"), "other");
    return readFileSync(join(dir, "key.pub"), "utf8").trim().split(/\s+/).slice(0, 2).join(" ");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** The SHA-256 fingerprint of a public key file, "SHA256:…". */
export function fingerprint(publicKeyPath) {
  const out = execFileSync("ssh-keygen", ["-l", "-E", "sha256", "-f", publicKeyPath], { encoding: "utf8" });
  const match = /SHA256:\S+/.exec(out);
  if (!match) throw new Error(`no fingerprint in: ${out}`);
  return match[0];
}

/**
 * A local user that signs in by password, with a fresh random password for
 * this run. Needs root (as the SSH tests do).
 */
export function passwordUser() {
  const user = "shellwick-e2e";
  try {
    execFileSync("id", [user], { stdio: "ignore" });
  } catch {
    execFileSync("useradd", ["-m", "-s", "/bin/sh", user], { stdio: "ignore" });
  }
  const password = `pw-${randomBytes(12).toString("hex")}`;
  execFileSync("chpasswd", [], { input: `${user}:${password}\n`, stdio: ["pipe", "ignore", "ignore"] });
  return { user, password };
}

/**
 * Starts sshd (keys, and passwords of local users) and an agent holding the user key. Resolves
 * with the port, the user name, the host key's fingerprint, the agent's
 * socket, and `stop()`.
 */
export async function startSshPeers() {
  const dir = mkdtempSync(join(tmpdir(), "shellwick-ssh-"));
  const hostKey = join(dir, "host_ed25519");
  const userKey = join(dir, "user_ed25519");
  keygen(hostKey, "shellwick-e2e-host");
  keygen(userKey, "shellwick-e2e-user");
  const authorizedKeys = join(dir, "authorized_keys");
  writeFileSync(authorizedKeys, readFileSync(`${userKey}.pub`), { mode: 0o600 });

  const port = await freePort();
  const config = join(dir, "sshd_config");
  const log = join(dir, "sshd.log");
  // sshd keeps the first value of each keyword, so nothing may come before these.
  writeFileSync(
    config,
    [
      `Port ${port}`,
      "ListenAddress 127.0.0.1",
      `HostKey ${hostKey}`,
      `PidFile ${join(dir, "sshd.pid")}`,
      `AuthorizedKeysFile ${authorizedKeys}`,
      "StrictModes no",
      "UsePAM no",
      "PasswordAuthentication yes",
      "KbdInteractiveAuthentication no",
      "PermitRootLogin prohibit-password",
      "Subsystem sftp /usr/lib/openssh/sftp-server",
      "",
    ].join("\n"),
  );
  execFileSync("mkdir", ["-p", "/run/sshd"]);

  const sshd = spawn(sshdPath, ["-D", "-f", config, "-E", log], { stdio: "ignore" });
  const sshdExited = track(sshd);
  const readLog = () => (existsSync(log) ? readFileSync(log, "utf8").slice(-4000) : "");
  for (let i = 0; !(await portOpen(port)); i++) {
    if (sshd.exitCode !== null || i > 200) {
      sshd.kill("SIGKILL");
      throw new Error(`sshd did not start on port ${port}:\n${readLog()}`);
    }
    await sleep(50);
  }

  const agentSocket = join(dir, "agent.sock");
  const agent = spawn("ssh-agent", ["-D", "-a", agentSocket], { stdio: "ignore" });
  const agentExited = track(agent);
  for (let i = 0; !existsSync(agentSocket); i++) {
    if (agent.exitCode !== null || i > 200) throw new Error("ssh-agent did not create its socket");
    await sleep(25);
  }
  execFileSync("ssh-add", ["-q", userKey], { env: { ...process.env, SSH_AUTH_SOCK: agentSocket }, stdio: "ignore" });

  return {
    port,
    user: execFileSync("id", ["-un"], { encoding: "utf8" }).trim(),
    hostFingerprint: fingerprint(`${hostKey}.pub`),
    /** The host key as "type base64", the way a known_hosts line carries it. */
    hostPublicKey: readFileSync(`${hostKey}.pub`, "utf8").trim().split(/\s+/).slice(0, 2).join(" "),
    agentSocket,
    /** The user's private key file (unprotected), which the server accepts. */
    userKeyPath: userKey,
    /** The server's authorized_keys file; a test may append keys it made. */
    authorizedKeys,
    sshdLog: readLog,
    async stop() {
      await stopChild(agent, agentExited);
      await stopChild(sshd, sshdExited);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
