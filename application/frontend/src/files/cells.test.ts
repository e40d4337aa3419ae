import { describe, expect, it } from "vitest";
import {
  clampWidth,
  deleteQuestion,
  moveBlockedMessage,
  partialRow,
  partialTargets,
  readColumnWidths,
  resolveTyped,
  typeText,
  validName,
  withColumnWidth,
  type PartialSource,
} from "./cells";

describe("cells", () => {
  it.each([
    [{ name: "notes.txt", isDir: false, isLink: false }, "TXT File"],
    [{ name: "archive.tar.gz", isDir: false, isLink: false }, "GZ File"],
    [{ name: ".bashrc", isDir: false, isLink: false }, "File"],
    [{ name: "trailing.", isDir: false, isLink: false }, "File"],
    [{ name: "README", isDir: false, isLink: false }, "File"],
    [{ name: "src.d", isDir: true, isLink: false }, "File folder"],
    [{ name: "latest.log", isDir: true, isLink: true }, "Link"],
  ])("type of %o is %s", (entry, want) => {
    expect(typeText(entry)).toBe(want);
  });

  it.each([
    ["~", "/home/al"],
    ["~/src", "/home/al/src"],
    ["  /etc  ", "/etc"],
    ["~other", "~other"],
    ["relative", "relative"],
  ])("typed %s opens %s", (typed, want) => {
    expect(resolveTyped(typed, "/home/al", "/")).toBe(want);
  });

  it.each([
    ["a", true],
    ["with space and : and \\", true],
    ["", false],
    [".", false],
    ["..", false],
    ["a/b", false],
    ["nul\0", false],
  ])("name %j valid: %s", (name, ok) => {
    expect(validName(name, "/")).toBe(ok);
  });
});

describe("column widths", () => {
  it("reads stored widths per set, clamping and dropping what doesn't belong", () => {
    const w = readColumnWidths(JSON.stringify({ unix: { name: 50, size: 300, attrs: 99, perms: "wide" }, windows: { attrs: 10 } }));
    expect(w.unix).toEqual({ name: 120, size: 300, type: 120, modified: 130, perms: 100, owner: 90, group: 90 });
    expect(w.windows).toEqual({ name: 260, size: 84, type: 120, modified: 130, attrs: 48 });
  });

  it.each([null, "", "not json", "[1,2]", "null"])("falls back to the defaults for %j", (stored) => {
    expect(readColumnWidths(stored).unix.name).toBe(260);
    expect(readColumnWidths(stored).windows.attrs).toBe(80);
  });

  it("clamps a dragged width and changes only its own set", () => {
    const w = withColumnWidth(readColumnWidths(null), "unix", "size", 12.4);
    expect(w.unix.size).toBe(48);
    expect(w.windows.size).toBe(84);
    expect(clampWidth("name", 119)).toBe(120);
    expect(clampWidth("owner", Number.NaN)).toBe(90);
  });
});

describe("partial files", () => {
  const transfers: PartialSource[] = [
    { direction: "upload", dst: "/srv/big.iso", size: 1000, bytes: 250, state: "running" },
    { direction: "download", dst: "/srv/old.bin", size: 10, bytes: 5, state: "canceled" },
    { direction: "download", dst: "/srv/empty", size: 0, bytes: 0, state: "queued" },
  ];
  const targets = partialTargets(transfers);

  it("matches a partial file to its unfinished transfer", () => {
    expect(partialRow("big.iso.shellwick-part", "/srv", "/", targets)).toEqual({ name: "big.iso", direction: "upload", percent: 25, bytes: 250 });
    expect(partialRow("empty.shellwick-part", "/srv/", "/", targets)?.percent).toBe(0);
  });

  it("leaves ordinary rows, other folders and cancelled transfers' leftovers alone", () => {
    expect(partialRow("big.iso", "/srv", "/", targets)).toBeNull();
    expect(partialRow("big.iso.shellwick-part", "/tmp", "/", targets)).toBeNull();
    expect(partialRow("old.bin.shellwick-part", "/srv", "/", targets)).toBeNull();
    expect(partialRow(".shellwick-part", "/srv", "/", targets)).toBeNull();
  });
});

describe("messages", () => {
  it.each([
    {
      chosen: [{ name: "notes.txt", isDir: false }],
      inside: { files: 0, folders: 0 },
      remote: true,
      title: "Delete “notes.txt”?",
      message: "This permanently deletes this file from the server. This can't be undone.",
    },
    {
      chosen: [{ name: "build", isDir: true }],
      inside: { files: 40, folders: 3 },
      remote: false,
      title: "Delete “build”?",
      message: "This permanently deletes this folder from this computer. The selected folder and everything in it will be deleted. This can't be undone.",
    },
    {
      chosen: [
        { name: "a", isDir: false },
        { name: "b", isDir: false },
        { name: "c", isDir: true },
      ],
      inside: { files: 0, folders: 0 },
      remote: true,
      title: "Delete 3 items?",
      message: "This permanently deletes 2 files and 1 folder from the server. The selected folder and everything in it will be deleted. This can't be undone.",
    },
    {
      chosen: [
        { name: "x", isDir: true },
        { name: "y", isDir: true },
      ],
      inside: { files: 1, folders: 2 },
      remote: true,
      title: "Delete 2 items?",
      message: "This permanently deletes 1 file and 4 folders from the server. The selected folders and everything in them will be deleted. This can't be undone.",
    },
    {
      chosen: [
        { name: "x", isDir: true },
        { name: "link", isDir: true, isLink: true },
      ],
      inside: { files: 10000, folders: 0, more: true },
      remote: false,
      title: "Delete 2 items?",
      message: "This permanently deletes at least 10001 files and at least 1 folder from this computer. The selected folder and everything in it will be deleted. This can't be undone.",
    },
  ])("asks before deleting $title", ({ chosen, inside, remote, title, message }) => {
    expect(deleteQuestion(chosen, inside, remote)).toEqual({ title, message });
  });

  it("names the blocking items of a move", () => {
    expect(moveBlockedMessage(["a.txt"], "/srv/data/", "/")).toBe("“a.txt” is already in data. Rename or delete it, and then try moving the files again.");
    expect(moveBlockedMessage(["a", "b"], "/srv/data", "/")).toBe("2 items are already in data. Rename or delete them, and then try moving the files again.");
  });
});
