// The page's one bridge client, made on first use with the transport that
// fits the environment. The generated bindings call through here.

import { BridgeClient, type CallOptions, type EventHandler } from "./client";
import { defaultTransport } from "./transports";

export type { CallOptions } from "./client";

let client: BridgeClient | undefined;

export function getBridge(): BridgeClient {
  client ??= new BridgeClient(defaultTransport());
  return client;
}

/** Replaces the page's client (tests). */
export function setBridge(replacement: BridgeClient | undefined): void {
  client = replacement;
}

export function bridgeCall(svc: string, method: string, args: readonly unknown[], options?: CallOptions): Promise<unknown> {
  return getBridge().call(svc, method, args, options);
}

export function bridgeOn(name: string, handler: EventHandler): () => void {
  return getBridge().on(name, handler);
}
