// What a bench run measures: the target, the test file's size and the number
// of echo samples, from the form or from the page's address.

export const DEFAULT_SIZE_MB = 500;
export const DEFAULT_SAMPLES = 200;
/** Bounds that keep a typo from filling the server's /tmp or running for hours. */
export const MAX_SIZE_MB = 100_000;
export const MAX_SAMPLES = 100_000;

export interface BenchOptions {
  target: string;
  /** Test file size in MiB (1,048,576 bytes). */
  sizeMb: number;
  samples: number;
}

/** A whole number from `min` to `max`, or null. */
export function readCount(text: string, min: number, max: number): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= min && value <= max ? value : null;
}

export interface BenchRoute {
  auto: boolean;
  sizeMb: number;
  samples: number;
}

/**
 * The bench page's address: "auto" anywhere in the fragment runs at once; a
 * query after the route ("#/bench/auto?size=8&samples=20") changes the
 * defaults. Values that are not whole numbers in range keep the defaults.
 */
export function benchRoute(hash: string): BenchRoute {
  const route = hash.startsWith("#") ? hash.slice(1) : hash;
  const query = new URLSearchParams(route.includes("?") ? route.slice(route.indexOf("?") + 1) : "");
  return {
    auto: route.includes("auto"),
    sizeMb: readCount(query.get("size") ?? "", 1, MAX_SIZE_MB) ?? DEFAULT_SIZE_MB,
    samples: readCount(query.get("samples") ?? "", 1, MAX_SAMPLES) ?? DEFAULT_SAMPLES,
  };
}
