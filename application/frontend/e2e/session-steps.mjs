// Steps of the page that several end-to-end tests take: connecting a quick
// session and waiting for its tab.

export async function quickConnect(page, text) {
  await page.fill('[data-testid="quick-connect-input"]', text);
  await page.click('[data-testid="quick-connect-submit"]');
}

/**
 * Waits for a connected tab on a session not in `known` and returns its id,
 * accepting the host key once if the program asks for it.
 */
export async function newConnectedSession(page, known) {
  for (;;) {
    const found = await page.waitForFunction(
      (knownIds) => {
        if (document.querySelector('[data-testid="prompt-dialog"][data-kind="hostkey-unknown"]')) return "ask";
        const tabs = document.querySelectorAll('[data-testid="tab"][data-state="connected"]');
        const tab = Array.from(tabs).find((t) => !knownIds.includes(t.dataset.sessionId));
        return tab?.dataset.sessionId ?? false;
      },
      known,
      { timeout: 20_000 },
    );
    const value = await found.jsonValue();
    if (value !== "ask") return value;
    const dialog = page.locator('[data-testid="prompt-dialog"][data-kind="hostkey-unknown"]');
    await dialog.locator('[data-testid="prompt-choice-once"]').click();
    await dialog.waitFor({ state: "detached", timeout: 10_000 });
  }
}
