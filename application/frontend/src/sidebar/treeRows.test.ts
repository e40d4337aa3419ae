import { describe, expect, it } from "vitest";
import { FolderTree } from "../pages/hosts/folders";
import { folder, host } from "../pages/hosts/fixture";
import { isQuickTarget, treeRows } from "./treeRows";

const folders = [folder("prod"), folder("web", "prod"), folder("empty"), folder("x", "y"), folder("y", "x")];
const tree = new FolderTree(folders);
const profiles = [host("top"), host("db", { folderId: "prod" }), host("w1", { folderId: "web", name: "Web One" }), host("loop", { folderId: "x" })];
const rowsOf = (expanded: string[], search: string) =>
  treeRows(profiles, tree, "v1", new Set(expanded), search, new Map()).map((r) =>
    r.kind === "folder" ? `${"  ".repeat(r.depth)}[${r.id} ${r.count}${r.open ? " open" : ""}]` : `${"  ".repeat(r.depth)}${r.id}`,
  );

describe("the sidebar tree", () => {
  it("lists folders first, then hosts, opening only expanded folders", () => {
    expect(rowsOf([], "")).toEqual(["[prod 2]", "[empty 0]", "[x 1]", "[y 0]", "top"]);
    expect(rowsOf(["prod", "web"], "")).toEqual(["[prod 2 open]", "  [web 1 open]", "    w1", "  db", "[empty 0]", "[x 1]", "[y 0]", "top"]);
  });

  it("while searching hides folders without a match, opens the rest and counts matches only", () => {
    expect(rowsOf([], "WEB ONE")).toEqual(["[prod 1 open]", "  [web 1 open]", "    w1"]);
    expect(rowsOf([], "nothing")).toEqual([]);
  });

  it.each([
    ["alice@db", true],
    [" alice@db.example:2222 ", true],
    ["alice@", false],
    ["@db", false],
    ["a@b@c", false],
    ["alice @db", false],
    ["prod db", false],
  ])("%j is a quick-connect text: %s", (text, quick) => {
    expect(isQuickTarget(text)).toBe(quick);
  });
});
