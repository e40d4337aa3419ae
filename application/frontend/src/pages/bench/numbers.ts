// The arithmetic of the bench results.

/**
 * The p-th percentile (0–100) by nearest rank: the smallest sample that at
 * least p percent of the samples do not exceed. NaN without samples.
 */
export function percentile(samples: readonly number[], p: number): number {
  if (samples.length === 0) return NaN;
  const sorted = [...samples].sort((a, b) => a - b);
  const rank = Math.ceil((Math.min(Math.max(p, 0), 100) / 100) * sorted.length);
  return sorted[Math.max(rank, 1) - 1]!;
}

/** Bytes over milliseconds, in MiB per second; 0 when no time passed. */
export function mibPerSecond(bytes: number, ms: number): number {
  return ms > 0 ? bytes / (1024 * 1024) / (ms / 1000) : 0;
}

/** A number for the results: at most two decimals, no trailing zeros. */
export function formatNumber(value: number): string {
  if (!Number.isFinite(value)) return "–";
  return String(Math.round(value * 100) / 100);
}
