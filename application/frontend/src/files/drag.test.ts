import { describe, expect, it } from "vitest";
import { dropAction, type DragSource, type DropPlace } from "./drag";

const src: DragSource = { window: "w1", tab: "tab-1", session: "s1", pane: "remote", folder: "/srv", sep: "/", names: ["logs", "a.txt"] };
const at = (p: Partial<DropPlace>): DropPlace => ({ window: "w1", tab: "tab-1", session: "s1", pane: "local", folder: "/home/al", ...p });

describe("drops", () => {
  it.each([
    ["the other pane of the tab downloads", src, at({}), { kind: "download" }],
    ["from the local pane uploads", { ...src, pane: "local" as const }, at({ pane: "remote" }), { kind: "upload" }],
    ["another folder of the same pane moves", src, at({ pane: "remote", folder: "/srv/archive" }), { kind: "move" }],
    ["another tab's pane is refused", src, at({ tab: "tab-2", pane: "remote", folder: "/srv/archive" }), null],
    ["another session is refused", src, at({ session: "s2" }), null],
    ["another window is refused", src, at({ window: "w2" }), null],
    ["the folder the items are in does nothing", src, at({ pane: "remote", folder: "/srv/" }), null],
    ["a dragged folder itself does nothing", src, at({ pane: "remote", folder: "/srv/logs" }), null],
    ["a folder inside a dragged one does nothing", src, at({ pane: "remote", folder: "/srv/logs/2024" }), null],
    ["a sibling sharing the name's start moves", src, at({ pane: "remote", folder: "/srv/logs-old" }), { kind: "move" }],
    ["an empty drag is refused", { ...src, names: [] }, at({}), null],
  ])("a drop %s", (_what, from, place, want) => {
    expect(dropAction(from, place)).toEqual(want);
  });
});
