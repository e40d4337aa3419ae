// Vaults, folders and saved hosts from end to end, driven like a person: the
// page in Chromium, the program in browser mode, and a real sshd that the
// saved hosts sign in to by password, key file and a generated key.

import assert from "node:assert/strict";
import { appendFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { callService, frontendDir, launchChromium, startShellwick } from "./harness.mjs";
import { passwordUser, sshUnavailable, startSshPeers } from "./ssh-peers.mjs";

const skip = sshUnavailable();

/** Screenshots of each test's final page; the folder is ignored by git. */
const outputDir = join(frontendDir, "../../test-results/e2e");

async function screenshot(page, name) {
  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, `${name}.png`) });
}

/** Each icon button's icon is drawn at its size: no button rule of a page squeezes it. */
async function assertIconsFullSize(page, buttons) {
  for (const button of buttons) {
    const box = await page.locator(`${button} svg`).boundingBox();
    assert.ok(box && box.width >= 14 && box.height >= 14, `the icon of ${button} is ${JSON.stringify(box)}`);
  }
}

async function openPage(browser, app, problems = []) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (err) => problems.push(err.message));
  await page.goto(app.url);
  await page.waitForFunction(() => document.body.dataset.bridge === "ready", null, { timeout: 15_000 });
  await page.locator('[data-testid="vault-card"]').waitFor({ timeout: 15_000 });
  return page;
}

const hostItem = (page, name) => page.locator(`[data-testid="host-item"][data-host-name="${name}"]`);
const listedHosts = (page) =>
  page.locator('[data-testid="host-item"]').evaluateAll((items) => items.map((item) => item.dataset.hostName));

async function waitForListed(page, names) {
  await page.waitForFunction(
    (expected) =>
      JSON.stringify(Array.from(document.querySelectorAll('[data-testid="host-item"]'), (i) => i.dataset.hostName)) ===
      JSON.stringify(expected),
    names,
    { timeout: 10_000 },
  ).catch(async () => assert.deepEqual(await listedHosts(page), names));
}

/** Fills the host dialog like a person and saves it. */
async function addHost(page, { address, name, method, password, keyPath, keyId }) {
  await page.click('[data-testid="hosts-new-host"]');
  const dialog = page.locator('[data-testid="host-dialog"]');
  await dialog.waitFor();
  await dialog.locator('[data-testid="host-address"]').fill(address);
  await dialog.locator('[data-testid="host-name"]').fill(name);
  await dialog.locator(`[data-testid="auth-${method}"]`).check({ force: true });
  if (password !== undefined) await dialog.locator('[data-testid="host-password"]').fill(password);
  if (keyPath !== undefined) await dialog.locator('[data-testid="host-keyfile"]').fill(keyPath);
  if (keyId !== undefined) await dialog.locator('[data-testid="host-key"]').selectOption(keyId);
  assert.match((await dialog.locator('[data-testid="host-check"]').textContent()) ?? "", /^Connects as /);
  await dialog.locator('[data-testid="host-save"]').click();
  await dialog.waitFor({ state: "detached" });
  await hostItem(page, name).waitFor();
}

async function profiles(app) {
  return (await callService(app, "ProfileService", "List")).profiles;
}

describe("vaults, folders and hosts in the page", { skip: skip ?? false, timeout: 240_000 }, () => {
  let app;
  let peers;
  let browser;
  let page;
  let login;
  const problems = [];

  before(async () => {
    peers = await startSshPeers();
    login = passwordUser("shellwick-e2e-hosts");
    app = await startShellwick();
    browser = await launchChromium();
    page = await openPage(browser, app, problems);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await peers?.stop();
  });

  it("creates a vault and a folder", async () => {
    await page.click('[data-testid="vault-card"]');
    await page.click('[data-testid="vault-new"]');
    await page.fill('[data-testid="vault-name"]', "Work");
    await page.click('[data-testid="vault-save"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="vault-card-name"]')?.textContent === "Work");
    // A new vault starts empty and says what to do.
    await page.locator('[data-testid="hosts-empty"]').waitFor();

    await page.click('[data-testid="hosts-page"] button[aria-label="New folder"]');
    await page.fill('[data-testid="folder-name"]', "Servers");
    await page.keyboard.press("Enter");
    await page.locator('[data-testid="folder-item"][data-folder-name="Servers"]').waitFor();
    await page.locator('[data-testid="tree-folder"][data-folder-name="Servers"]').waitFor();
    const snapshot = await callService(app, "ProfileService", "List");
    const work = snapshot.vaults.find((v) => v.name === "Work");
    assert.ok(work, "the vault was saved");
    assert.ok(snapshot.folders.some((f) => f.name === "Servers" && f.vaultId === work.id), "the folder is in the new vault");
    await screenshot(page, "hosts-vault-and-folder");
  });

  it("adds hosts signing in by password, by key file and by a generated key", async () => {
    await addHost(page, { address: `${login.user}@127.0.0.1:${peers.port}`, name: "Password host", method: "password", password: login.password });
    await addHost(page, { address: `${peers.user}@127.0.0.1:${peers.port}`, name: "Key file host", method: "keyfile", keyPath: peers.userKeyPath });

    // The key is made in the keychain and the server is told to accept it, as its owner would.
    const vault = (await callService(app, "ProfileService", "List")).vaults.find((v) => v.name === "Work");
    const key = await callService(app, "KeychainService", "SaveKey", [{ name: "Generated", action: "generate", type: "ed25519", vaultId: vault.id }]);
    appendFileSync(peers.authorizedKeys, `${key.publicKey.trim()}\n`);
    await addHost(page, { address: `${peers.user}@127.0.0.1:${peers.port}`, name: "Generated key host", method: "key", keyId: key.id });

    const saved = await profiles(app);
    const byName = Object.fromEntries(saved.map((p) => [p.name, p]));
    assert.equal(byName["Password host"].auth, "password");
    assert.equal(byName["Password host"].port, peers.port);
    assert.equal(byName["Key file host"].auth, "keyfile");
    assert.equal(byName["Key file host"].keyPath, peers.userKeyPath);
    assert.equal(byName["Generated key host"].auth, "key");
    assert.equal(byName["Generated key host"].keyId, key.id);
    assert.ok((await callService(app, "KeychainService", "List")).hostPasswords.includes(byName["Password host"].id), "the password is kept");
    await screenshot(page, "hosts-three-sign-in-methods");
  });

  it("double-click connects each host and its tab shows Connected", async () => {
    for (const name of ["Key file host", "Password host", "Generated key host"]) {
      await page.click('[data-testid="tab-home"]');
      await hostItem(page, name).dblclick();
      for (;;) {
        const found = await page.waitForFunction(
          () => {
            if (document.querySelector('[data-testid="prompt-dialog"][data-kind="hostkey-unknown"]')) return "ask";
            const tab = document.querySelector('[data-testid="tab"][aria-selected="true"]');
            return tab?.dataset.state === "connected" || tab?.dataset.state === "failed" ? tab.dataset.state : false;
          },
          null,
          { timeout: 20_000 },
        );
        const value = await found.jsonValue();
        if (value === "ask") {
          // The answered dialog stays up (its buttons disabled) until the program takes the answer;
          // looking again before it has gone would find it a second time and wait on a dead button.
          const asked = page.locator('[data-testid="prompt-dialog"][data-kind="hostkey-unknown"]');
          const promptId = await asked.getAttribute("data-prompt-id");
          await asked.locator('[data-testid="prompt-choice-once"]').click();
          await page.locator(`[data-testid="prompt-dialog"][data-prompt-id="${promptId}"]`).waitFor({ state: "detached", timeout: 20_000 });
          continue;
        }
        assert.equal(value, "connected", `${name} connected; log:\n${peers.sshdLog()}`);
        break;
      }
      assert.equal(await page.textContent('[data-testid="tab"][aria-selected="true"] [data-testid="tab-state"]'), "Connected");
    }
    const panel = '[data-testid="session-panel"]:not([hidden])';
    await assertIconsFullSize(page, [`${panel} [data-testid="terminal-snippets"]`, `${panel} [data-testid="layout-terminal"]`]);
    await screenshot(page, "hosts-connected-tab");
    await page.click('[data-testid="tab-home"]');
    // The hosts now carry their state.
    await page.locator('[data-testid="host-item"][data-host-name="Password host"] [data-testid="host-status"]', { hasText: "Connected" }).waitFor();
  });

  it("finds hosts by search and by OS, and sorts them", async () => {
    const vault = (await callService(app, "ProfileService", "List")).vaults.find((v) => v.name === "Work");
    for (const [name, host, port, os] of [
      // The connected hosts learned their OS (this machine's) on connecting; these differ from it.
      ["Prod DB", "db.example", 22, "alpine"],
      ["web-10", "a.example", 2222, "fedora"],
      ["web-9", "b.example", 22, "fedora"],
    ]) {
      await callService(app, "ProfileService", "Save", [{ id: "", vaultId: vault.id, name, host, port, user: "ops", auth: "password", os }, ""]);
    }
    await hostItem(page, "web-9").waitFor();

    // Ctrl+F goes to the search; case is ignored on both sides.
    await page.click('[data-testid="hosts-count"]');
    await page.keyboard.press("Control+f");
    await page.keyboard.type("prod");
    await waitForListed(page, ["Prod DB"]);
    assert.equal(await page.textContent('[data-testid="hosts-count"]'), "1 result");
    await page.keyboard.press("Escape");

    await page.click('[data-testid="chip-os-fedora"]');
    await waitForListed(page, ["web-9", "web-10"]);
    await page.selectOption('[data-testid="hosts-sort"]', "address");
    await waitForListed(page, ["web-10", "web-9"]);
    await page.click('[data-testid="chip-os-fedora"]');
    await page.selectOption('[data-testid="hosts-sort"]', "status");
    const order = await listedHosts(page);
    // Connected hosts first, by name; then the rest by name.
    assert.deepEqual(order.slice(0, 3), ["Generated key host", "Key file host", "Password host"]);
    assert.deepEqual(order.slice(3), ["Prod DB", "web-9", "web-10"]);
    await page.selectOption('[data-testid="hosts-sort"]', "name");
    // The layout toggle beside the sort box draws its icons at full size (another page's button rule once squeezed them to dots).
    await assertIconsFullSize(page, ['[data-testid="layout-grid"]', '[data-testid="layout-list"]']);
    await screenshot(page, "hosts-search-filter-sort");
  });

  it("drags a host into a folder", async () => {
    const folderTile = page.locator('[data-testid="folder-item"][data-folder-name="Servers"]');
    await hostItem(page, "Prod DB").dragTo(folderTile);
    await page.waitForFunction(() => !document.querySelector('[data-testid="host-item"][data-host-name="Prod DB"]'), null, { timeout: 10_000 });
    const servers = (await callService(app, "ProfileService", "List")).folders.find((f) => f.name === "Servers");
    const moved = (await profiles(app)).find((p) => p.name === "Prod DB");
    assert.equal(moved.folderId, servers.id);
    await folderTile.dblclick();
    await waitForListed(page, ["Prod DB"]);
    await screenshot(page, "hosts-dragged-into-folder");
    await page.click('[data-testid="crumb"] >> nth=0');
  });

  it("asks before deleting a vault that holds hosts, and says where the deletion reaches", async () => {
    await page.click('[data-testid="vault-card"]');
    await page.click('[data-testid="vault-row"][data-vault-name="Work"] ~ [data-testid="vault-delete"]');
    const dialog = page.locator('[data-testid="confirm-dialog"]');
    await dialog.waitFor();
    const message = (await dialog.locator('[data-testid="delete-vault-message"]').textContent()) ?? "";
    assert.match(message, /6 hosts/);
    assert.match(message, /other devices/);
    assert.match(message, /every member/);
    await screenshot(page, "hosts-delete-vault-question");
    // Cancelling keeps everything.
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.ok((await callService(app, "ProfileService", "List")).vaults.some((v) => v.name === "Work"));

    await page.click('[data-testid="vault-card"]');
    await page.click('[data-testid="vault-row"][data-vault-name="Work"] ~ [data-testid="vault-delete"]');
    await page.click('[data-testid="confirm-button"]');
    await dialog.waitFor({ state: "detached" });
    const left = await callService(app, "ProfileService", "List");
    assert.ok(!left.vaults.some((v) => v.name === "Work"));
    assert.ok(!left.profiles.some((p) => p.name === "Prod DB"));
    await page.waitForFunction(() => document.querySelector('[data-testid="vault-card-name"]')?.textContent !== "Work");
    await screenshot(page, "hosts-vault-deleted");
    assert.deepEqual(problems, []);
  });
});
