#!/usr/bin/env node
// Checks the built page before the program embeds it: the program inserts its
// Content-Security-Policy meta tag right after a bare `<head>`, and the policy
// allows no inline script, so a build that breaks either must not ship. A
// script carrying the trace of a folded logical assignment (a write to a name
// nobody declared) must not ship either: it throws when that line runs.
//
//   node scripts/check-dist.mjs [DIST_FOLDER]

import { existsSync, readFileSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

/** Problems with a page's HTML; an empty list when it is fine. */
export function htmlProblems(html) {
  const problems = [];
  const heads = html.match(/<head\b[^>]*>/gi) ?? [];
  if (heads.length !== 1) problems.push(`expected one <head> tag, found ${heads.length}`);
  else if (heads[0] !== "<head>") problems.push(`the <head> tag must be bare, found ${heads[0]}`);

  for (const tag of html.match(/<script\b[^>]*>/gi) ?? []) {
    if (!/\ssrc\s*=/i.test(tag)) problems.push(`inline script: ${tag}`);
  }
  for (const tag of html.match(/<[a-z][^>]*>/gi) ?? []) {
    const handler = /\son[a-z]+\s*=/i.exec(tag);
    if (handler) problems.push(`inline event handler: ${tag}`);
    if (/\shref\s*=\s*["']?\s*javascript:/i.test(tag)) problems.push(`javascript: link: ${tag}`);
  }
  return problems;
}

/**
 * Places in a minified script where a logical assignment was folded into
 * `void 0||(name=...)` standing alone (not the right side of a comparison):
 * the write goes to a name the minifier no longer declares, a ReferenceError
 * in strict code.
 */
export function foldedAssignments(js) {
  const found = [];
  for (const match of js.matchAll(/(?<=[(,;{]\s*)void 0\s*(?:\|\||\?\?)\s*\(\s*[A-Za-z_$][\w$]*\s*=(?!=)/g)) {
    found.push({ at: match.index, text: js.slice(Math.max(0, match.index - 60), match.index + 60) });
  }
  return found;
}

/** Local files (under base "/") that the HTML refers to by src or href. */
export function referencedFiles(html) {
  const files = [];
  for (const match of html.matchAll(/\s(?:src|href)\s*=\s*"(\/[^"]*)"/gi)) files.push(match[1]);
  return files;
}

function main() {
  const here = dirname(fileURLToPath(import.meta.url));
  const dist = resolve(process.argv[2] ?? join(here, "..", "dist"));
  const indexPath = join(dist, "index.html");
  if (!existsSync(indexPath)) {
    console.error(`check-dist: ${indexPath} is missing`);
    process.exit(1);
  }
  const html = readFileSync(indexPath, "utf8");
  const problems = htmlProblems(html);
  for (const file of referencedFiles(html)) {
    if (!file.startsWith("/assets/")) problems.push(`${file} is not under /assets/`);
    else if (!existsSync(join(dist, file))) problems.push(`${file} is referenced but not built`);
  }
  const assets = join(dist, "assets");
  for (const name of existsSync(assets) ? readdirSync(assets) : []) {
    if (!name.endsWith(".js")) continue;
    for (const { at, text } of foldedAssignments(readFileSync(join(assets, name), "utf8"))) {
      problems.push(`assets/${name} at ${at}: assignment to an undeclared name: ${text}`);
    }
  }
  if (problems.length > 0) {
    console.error(`check-dist: ${indexPath}:\n  ${problems.join("\n  ")}`);
    process.exit(1);
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) main();
