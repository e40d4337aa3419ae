import { describe, expect, it } from "vitest";
import type { TransferState } from "../bridge/generated";
import { droppedByFolder, refreshDue, type FollowedTransfer } from "./paneTransfers";

const upload = (id: string, dst: string, state: TransferState): FollowedTransfer => ({ id, direction: "upload", dst, state });

describe("re-reading the shown folder for transfers", () => {
  it.each<[string, FollowedTransfer, TransferState, boolean]>([
    ["an upload into the folder that starts", upload("a", "/srv/in/f", "running"), "queued", true],
    ["an upload into the folder that ends", upload("a", "/srv/in/f", "done"), "running", true],
    ["one that fails or is cancelled (its partial file goes or stays)", upload("a", "/srv/in/f", "failed"), "running", true],
    ["a cancelled one", upload("a", "/srv/in/f", "canceled"), "paused", true],
    ["one that is only paused", upload("a", "/srv/in/f", "paused"), "running", false],
    ["one into a subfolder", upload("a", "/srv/in/sub/f", "done"), "running", true],
    ["one into a folder whose name only starts alike", upload("a", "/srv/inbox/f", "done"), "running", false],
    ["a download, which lands on the other side", { id: "a", direction: "download", dst: "/srv/in/f", state: "done" }, "running", false],
  ])("%s", (_name, now, before, due) => {
    const seen = new Map<string, TransferState>([[now.id, before]]);
    expect(refreshDue(seen, [now], "remote", "/srv/in", "/")).toBe(due);
    expect(seen.get(now.id)).toBe(now.state);
  });

  it("does not re-read for a transfer first seen or unchanged, nor before a folder is shown", () => {
    const seen = new Map<string, TransferState>();
    expect(refreshDue(seen, [upload("a", "/srv/in/f", "running")], "remote", "/srv/in", "/")).toBe(false);
    expect(refreshDue(seen, [upload("a", "/srv/in/f", "running")], "remote", "/srv/in", "/")).toBe(false);
    expect(refreshDue(seen, [upload("a", "/srv/in/f", "done")], "remote", "", "/")).toBe(false);
  });

  it("follows downloads in the local pane, with its own separator and a root folder", () => {
    const seen = new Map<string, TransferState>([["d", "queued"]]);
    const d: FollowedTransfer = { id: "d", direction: "download", dst: "C:\\Users\\al\\f", state: "running" };
    expect(refreshDue(seen, [d], "local", "C:\\Users\\al", "\\")).toBe(true);
    seen.set("r", "queued");
    expect(refreshDue(seen, [{ id: "r", direction: "download", dst: "/f", state: "running" }], "local", "/", "/")).toBe(true);
  });
});

describe("files dropped from the desktop", () => {
  it("groups names by folder, keeping their order, with top-level files under /", () => {
    expect([...droppedByFolder(["/home/al/a", "/tmp/x", "/home/al/b", "/top"])]).toEqual([
      ["/home/al", ["a", "b"]],
      ["/tmp", ["x"]],
      ["/", ["top"]],
    ]);
    expect(droppedByFolder([]).size).toBe(0);
  });
});
