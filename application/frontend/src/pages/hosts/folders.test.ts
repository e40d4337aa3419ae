import { describe, expect, it } from "vitest";
import { FolderTree } from "./folders";
import { folder } from "./fixture";

describe("the folder tree", () => {
  // prod ⊃ web ⊃ api; a ⇄ b loop; c hangs below the loop; self names itself;
  // orphan's parent is gone; cross's parent is in another vault.
  const tree = new FolderTree([
    folder("prod"),
    folder("web", "prod"),
    folder("api", "web"),
    folder("a", "b"),
    folder("b", "a"),
    folder("c", "a"),
    folder("self", "self"),
    folder("orphan", "gone"),
    folder("other", undefined, { vaultId: "v2" }),
    folder("cross", "other"),
  ]);

  it.each([
    ["prod", ""],
    ["web", "prod"],
    ["api", "web"],
    ["a", ""],
    ["b", ""],
    ["c", "a"],
    ["self", ""],
    ["orphan", ""],
    ["cross", ""],
  ])("settles the parent of %s as %j", (id, parent) => {
    expect(tree.parentOf(id)).toBe(parent);
  });

  it("walks chains, paths and subtrees without looping", () => {
    expect(tree.chain("api").map((f) => f.id)).toEqual(["prod", "web", "api"]);
    expect(tree.chain("c").map((f) => f.id)).toEqual(["a", "c"]);
    expect(tree.pathText("api")).toBe("prod / web / api");
    expect(tree.pathText("api", "prod")).toBe("web / api");
    expect(tree.within("api", "prod")).toBe(true);
    expect(tree.within("prod", "api")).toBe(false);
    expect(tree.within("b", "a")).toBe(false);
    expect(tree.descendants("prod").map((f) => f.id)).toEqual(["web", "api"]);
    expect(tree.childrenOf("").map((f) => f.id)).toEqual(["prod", "a", "b", "self", "orphan", "other", "cross"]);
  });
});
