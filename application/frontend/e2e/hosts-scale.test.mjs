// A vault of 10,000 hosts in the page: how long a search takes to show its
// result on the hosts page and in the sidebar, measured in Chromium against
// the program in browser mode.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { frontendDir, launchChromium, startShellwick } from "./harness.mjs";

const outputDir = join(frontendDir, "../../test-results/e2e");

async function screenshot(page, name) {
  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, `${name}.png`) });
}

async function openPage(browser, app) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(app.url);
  await page.waitForFunction(() => document.body.dataset.bridge === "ready", null, { timeout: 15_000 });
  await page.locator('[data-testid="vault-card"]').waitFor({ timeout: 15_000 });
  return page;
}

describe("a vault of 10,000 hosts", { timeout: 180_000 }, () => {
  let app;
  let browser;

  before(async () => {
    // The store reads a plain data file at start; writing it directly is how a synced vault of this size arrives too.
    app = await startShellwick({
      prepareDataDir(dir) {
        const vault = "a".repeat(24);
        const folders = Array.from({ length: 50 }, (_, i) => ({ id: `f${String(i).padStart(23, "0")}`, vaultId: vault, name: `Group ${i}` }));
        const os = ["ubuntu", "debian", "fedora", "alpine"];
        const profiles = Array.from({ length: 10_000 }, (_, i) => ({
          id: `h${String(i).padStart(23, "0")}`,
          vaultId: vault,
          name: `host-${String(i).padStart(5, "0")}`,
          host: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`,
          port: 22,
          user: i % 2 ? "ops" : "deploy",
          auth: "password",
          folderId: i % 3 ? folders[i % 50].id : undefined,
          os: os[i % 4],
        }));
        writeFileSync(join(dir, "profiles.json"), JSON.stringify({ version: 2, vaults: [{ id: vault, name: "Fleet" }], folders, profiles }));
      },
    });
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it("filters the hosts page and the sidebar without a stall", async () => {
    const page = await openPage(browser, app);
    await page.locator('[data-testid="hosts-count"]', { hasText: "3334 hosts" }).waitFor({ timeout: 30_000 });

    /**
     * Milliseconds from a search text arriving in `selector` to exactly one
     * `items` element showing `name`, measured in the page across frames.
     */
    const timeSearch = (selector, text, items, name) =>
      page.evaluate(
        ({ selector, text, items, name }) =>
          new Promise((resolve) => {
            const input = document.querySelector(selector);
            const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
            const start = performance.now();
            const check = () => {
              const shown = document.querySelectorAll(items);
              if (shown.length === 1 && shown[0].dataset.hostName === name) resolve(performance.now() - start);
              else requestAnimationFrame(check);
            };
            setter.call(input, text);
            input.dispatchEvent(new Event("input", { bubbles: true }));
            requestAnimationFrame(check);
          }),
        { selector, text, items, name },
      );

    await page.click('[data-testid="hosts-search"]');
    await page.keyboard.type("host-0777");
    await page.waitForFunction(() => document.querySelector('[data-testid="hosts-count"]')?.textContent === "10 results", null, { timeout: 10_000 });
    const pageMs = await timeSearch('[data-testid="hosts-search"]', "HOST-07777", '[data-testid="host-item"]', "host-07777");
    const sidebarMs = await timeSearch('[data-testid="sidebar-search"]', "host-04242", '[data-testid="tree-host"]', "host-04242");
    console.log(`search with 10,000 hosts: hosts page ${pageMs.toFixed(1)} ms, sidebar ${sidebarMs.toFixed(1)} ms (goal under 100 ms)`);
    assert.equal(await page.getAttribute('[data-testid="host-item"]', "data-host-name"), "host-07777");
    assert.equal(await page.getAttribute('[data-testid="tree-host"]', "data-host-name"), "host-04242");
    await screenshot(page, "hosts-10000-search");
    await page.close();
  });
});
