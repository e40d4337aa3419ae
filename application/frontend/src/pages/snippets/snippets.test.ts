import { describe, expect, it } from "vitest";
import type { Snippet } from "../../bridge/generated";
import { prepareLines } from "../../term/snippetRunner";
import { canSaveSnippet, filterSnippets, lineCount, preview } from "./snippets";

const snip = (name: string, contents: string): Snippet => ({ id: name, name, contents, updatedAt: 0 });
const nginx = snip("Restart nginx", "sudo systemctl restart nginx\nsystemctl status nginx");
const logs = snip("Tail logs", "journalctl -fu API");

describe("snippets", () => {
  it.each([
    ["", [nginx, logs]],
    ["RESTART", [nginx]],
    ["api", [logs]], // matches the commands, in another case
    ["  status ", [nginx]],
    ["absent", []],
  ])("the search %j", (search, kept) => {
    expect(filterSnippets([nginx, logs], search)).toEqual(kept);
  });

  it.each([
    ["ls", 1],
    ["ls\n\npwd", 3],
    ["ls\r\n\r\npwd\r\n", 3],
    ["\n\nls\n", 1],
    ["", 0],
  ])("%j has %i lines, as many as the runner types", (contents, n) => {
    expect(lineCount(contents)).toBe(n);
    expect(prepareLines(contents)).toHaveLength(n);
  });

  it("previews the commands on one line, cut with an ellipsis", () => {
    expect(preview("cd /srv\n\n  make  \n")).toBe("cd /srv ; make");
    const long = preview("x".repeat(200), 20);
    expect([...long]).toHaveLength(20);
    expect(long.endsWith("…")).toBe(true);
  });

  it.each([
    ["Deploy", "make", true],
    ["  ", "make", false],
    ["Deploy", " \n ", false],
    ["x".repeat(100), "make", true],
    ["x".repeat(101), "make", false],
  ])("saving %j with %j allowed: %s", (name, contents, ok) => {
    expect(canSaveSnippet(name, contents)).toBe(ok);
  });
});
