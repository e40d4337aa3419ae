/**
 * Marks the page as talking to the program. The end-to-end tests and the
 * native smoke test wait for `data-bridge="ready"` on the body after the
 * first bound call that succeeded.
 */
export function markBridgeReady(): void {
  document.body.dataset.bridge = "ready";
}
