// Which page this window shows, decided once from the address's fragment.

export type WindowKind = { kind: "bench"; auto: boolean } | { kind: "tabs"; name: string } | { kind: "main" };

/**
 * "#/bench…" is the diagnostic page ("auto" anywhere in it runs at once);
 * "#/w/NAME" a tab window, unless NAME is "main"; anything else the main window.
 */
export function windowKind(hash: string): WindowKind {
  const route = hash.startsWith("#") ? hash.slice(1) : hash;
  if (route.startsWith("/bench")) return { kind: "bench", auto: route.includes("auto") };
  const name = /^\/w\/([A-Za-z0-9_-]+)$/.exec(route)?.[1];
  if (name && name !== "main") return { kind: "tabs", name };
  return { kind: "main" };
}
