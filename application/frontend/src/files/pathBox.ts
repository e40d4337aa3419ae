// The path box's rules: when to ask for suggestions, what Tab completes to,
// and which part of a suggestion the typed text matches.

/** Suggestions are asked for this long after the last key, at once after a separator. */
export const SUGGEST_DELAY_MS = 40;

export function suggestDelay(text: string, sep: string): number {
  return text.endsWith(sep) ? 0 : SUGGEST_DELAY_MS;
}

/** The folder part of typed text: everything up to its last separator. */
export function folderPrefix(text: string, sep: string): string {
  const at = text.lastIndexOf(sep);
  return at < 0 ? "" : text.slice(0, at + 1);
}

function fold(s: string, ignoreCase: boolean): string {
  return ignoreCase ? s.toLowerCase() : s;
}

/** The longest text every path starts with. */
export function longestCommonStart(paths: readonly string[], ignoreCase: boolean): string {
  if (paths.length === 0) return "";
  let common = paths[0]!;
  for (const p of paths.slice(1)) {
    let k = 0;
    while (k < common.length && k < p.length && fold(common[k]!, ignoreCase) === fold(p[k]!, ignoreCase)) k++;
    common = common.slice(0, k);
  }
  return common;
}

/**
 * What Tab makes of the typed text: the highlighted suggestion, else the only
 * one, else the text extended to the suggestions' longest common start (never
 * shortened). Null when Tab has nothing to add.
 */
export function tabCompletion(text: string, paths: readonly string[], highlighted: number, ignoreCase: boolean): string | null {
  if (highlighted >= 0 && highlighted < paths.length) return paths[highlighted]!;
  if (paths.length === 1) return paths[0]!;
  const common = longestCommonStart(paths, ignoreCase);
  return common.length > text.length && fold(common, ignoreCase).startsWith(fold(text, ignoreCase)) ? common : null;
}

/** A suggestion split around the typed text it starts with (empty `match` when it doesn't). */
export function highlightParts(path: string, typed: string, ignoreCase: boolean): { match: string; rest: string } {
  if (typed && fold(path, ignoreCase).startsWith(fold(typed, ignoreCase))) {
    return { match: path.slice(0, typed.length), rest: path.slice(typed.length) };
  }
  return { match: "", rest: path };
}

/** Up and Down through the suggestions: past either end the typed text (-1) is highlighted again. */
export function moveHighlight(current: number, step: number, count: number): number {
  if (count <= 0) return -1;
  const slots = count + 1;
  return ((((current + 1 + step) % slots) + slots) % slots) - 1;
}
