// The page in headless Chromium against the real program in browser mode.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launchChromium, startShellwick } from "./harness.mjs";

const statIds = ["stats-heap-bytes", "stats-sys-bytes", "stats-rss-bytes", "stats-tasks"];

// A policy directive that a meta tag cannot deliver is logged as an error;
// http.test.mjs checks the meta tag for those, so they are not counted twice.
const metaOnlyNotice = /is ignored when delivered via a <meta> element/;

/** Console errors, uncaught page errors and refused requests of one page. */
function watchPage(page) {
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error" && !metaOnlyNotice.test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`));
  page.on("response", (response) => {
    if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
  });
  return problems;
}

async function readStats(page) {
  const values = {};
  for (const id of statIds) values[id] = (await page.textContent(`[data-testid="${id}"]`))?.trim();
  return values;
}

/** The diagnostic page, where the program's stats live. */
function benchUrl(url) {
  return `${url}#/bench`;
}

async function waitForReady(page) {
  await page.waitForFunction(() => document.body.dataset.bridge === "ready", null, { timeout: 15_000 });
}

describe("the page in Chromium", { timeout: 120_000 }, () => {
  let app;
  let browser;

  before(async () => {
    app = await startShellwick();
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it("loads, shows the program's stats and marks the bridge ready", async () => {
    const page = await browser.newPage();
    const problems = watchPage(page);
    await page.goto(benchUrl(app.url));
    await waitForReady(page);

    assert.equal(await page.textContent('[data-testid="product-name"]'), "Shellwick bench");
    const stats = await readStats(page);
    for (const id of statIds) {
      assert.match(stats[id] ?? "", /^\d+$/, `${id} shows a whole number: ${stats[id]}`);
    }
    assert.ok(Number(stats["stats-tasks"]) >= 1, `tasks ${stats["stats-tasks"]} is at least 1`);
    assert.ok(Number(stats["stats-heap-bytes"]) > 0, "the heap is not empty");
    assert.equal(await page.locator('[data-testid="stats-error"]').count(), 0);
    // Nothing was refused by the security policy, nothing failed to load.
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("keeps working after a reload, with the token gone from the address bar", async () => {
    const page = await browser.newPage();
    const problems = watchPage(page);
    await page.goto(benchUrl(app.url));
    await waitForReady(page);
    assert.ok(!page.url().includes(app.token), `the address still shows the token: ${page.url()}`);

    await page.reload();
    await waitForReady(page);
    const tasks = Number(await page.textContent('[data-testid="stats-tasks"]'));
    assert.ok(tasks >= 1);
    assert.equal(await page.locator('[data-testid="stats-error"]').count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("refreshes the stats on request", async () => {
    const page = await browser.newPage();
    await page.goto(benchUrl(app.url));
    await waitForReady(page);
    const sent = [];
    page.on("websocket", () => sent.push("new socket")); // a refresh must not reconnect
    const refresh = page.locator('[data-testid="stats-refresh"]');
    await refresh.click();
    // The button is busy while the call runs and comes back when it answered.
    await page.waitForFunction(
      () => !document.querySelector('[data-testid="stats-refresh"]')?.hasAttribute("disabled"),
      null,
      { timeout: 10_000 },
    );
    assert.ok(Number(await page.textContent('[data-testid="stats-tasks"]')) >= 1);
    assert.equal(await page.locator('[data-testid="stats-error"]').count(), 0);
    assert.deepEqual(sent, []);
    await page.close();
  });

  it("opens a tab window from its route with an empty tab bar when no tabs wait for it", async () => {
    const page = await browser.newPage();
    const problems = watchPage(page);
    await page.goto(`${app.url}#/w/spare-1`);
    await waitForReady(page);
    await page.getByText("No open connections.", { exact: false }).waitFor({ timeout: 10_000 });
    // The frame without the main window's parts: no sidebar, no home tab, no tabs.
    assert.equal(await page.locator('[data-testid="sidebar"]').count(), 0);
    assert.equal(await page.locator('[data-testid="tab-home"]').count(), 0);
    assert.equal(await page.locator('[data-testid="tab"]').count(), 0);
    assert.equal(await page.locator('[data-testid="quick-connect-input"]').count(), 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("shows the lost-connection text, not stats, with a wrong token", async () => {
    const page = await browser.newPage();
    const wrong = new URL(app.url);
    wrong.searchParams.set("token", "0".repeat(64));
    await page.goto(benchUrl(wrong.href));
    const error = page.locator('[data-testid="stats-error"]');
    await error.waitFor({ timeout: 15_000 });
    assert.match((await error.textContent()) ?? "", /lost its connection/);
    assert.equal(await page.evaluate(() => document.body.dataset.bridge ?? null), null);
    assert.equal(await page.locator('[data-testid="stats-tasks"]').count(), 0);
    await page.close();
  });
});
