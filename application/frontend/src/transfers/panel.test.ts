import { describe, expect, it } from "vitest";
import {
  ROW_LIMIT,
  bulkActions,
  displayName,
  folderLine,
  formatDuration,
  formatRate,
  formatSize,
  formatSizePair,
  orderRows,
  panelHeading,
  parentFolder,
  progressFraction,
  rowActions,
  shortenFolder,
  showInFolderTarget,
  statusText,
  stoppableTransfers,
  visibleRows,
} from "./panel";
import type { TransferState } from "../bridge/generated";
import type { LiveTransfer } from "./transferList";

const ZERO = "0001-01-01T00:00:00Z";
const KB = 1024;
const MB = 1024 * KB;
const GB = 1024 * MB;
const TB = 1024 * GB;

function item(id: string, patch: Partial<LiveTransfer> = {}): LiveTransfer {
  return {
    id,
    batchId: "b1",
    sessionId: "s1",
    direction: "upload",
    name: id,
    src: `/home/al/${id}`,
    dst: `/srv/www/${id}`,
    srcDir: "/home/al",
    dstDir: "/srv/www",
    size: 3 * MB,
    bytes: 0,
    state: "queued",
    waiting: false,
    startedAt: ZERO,
    finishedAt: ZERO,
    elapsedMs: 0,
    ...patch,
  };
}

const inStates = (...states: TransferState[]) => states.map((state, i) => item(`i${i}`, { state }));

describe("sizes, rates and durations", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [MB - 1, "1.0 MB"], // 1023.999 KB would read "1024.0 KB"
    [MB, "1.0 MB"],
    [3 * MB, "3.0 MB"],
    [GB - 1, "1.0 GB"],
    [1.25 * GB, "1.3 GB"],
    [TB, "1.0 TB"],
    [2048 * TB, "2048.0 TB"], // nothing above TB
    [-5, "0 B"],
  ])("size %d reads %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    [1.5 * MB, 3 * MB, "1.5 / 3.0 MB"],
    [0, 3 * MB, "0.0 / 3.0 MB"],
    [512, 1000, "512 / 1000 B"],
    [512, 1024, "0.5 / 1.0 KB"], // the unit is the larger number's
    [0, 0, "0 / 0 B"],
    [2 * MB, -1, "2.0 MB"], // no total: the transferred size alone
    [5 * MB, 4 * MB, "5.0 / 4.0 MB"],
  ])("pair %d of %d reads %s", (bytes, total, text) => {
    expect(formatSizePair(bytes, total)).toBe(text);
  });

  it.each([
    [0, "0 B/s"],
    [512.4, "512 B/s"],
    [1023.7, "1.0 KB/s"],
    [1.5 * KB, "1.5 KB/s"],
    [99.94 * MB, "99.9 MB/s"],
    [120 * KB, "120 KB/s"],
    [1023.9 * KB, "1.0 MB/s"],
    [2.25 * GB, "2.3 GB/s"],
  ])("rate %d reads %s", (rate, text) => {
    expect(formatRate(rate)).toBe(text);
  });

  it.each([
    [0, "<1s"],
    [400, "<1s"],
    [1500, "2s"],
    [59_000, "59s"],
    [60_000, "1m"],
    [200_000, "3m 20s"],
    [3_600_000, "1h"],
    [(2 * 3600 + 5 * 60 + 30) * 1000, "2h 5m"],
    [(3 * 24 + 4) * 3_600_000, "3d 4h"],
    [2 * 24 * 3_600_000, "2d"],
  ])("duration %d ms reads %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe("folders", () => {
  it.each([
    ["/home/al", "/home/al", "~"],
    ["/home/al/", "/home/al", "~"],
    ["/home/al", "/home/al/", "~"],
    ["/home/al/docs/x", "/home/al", "~/docs/x"],
    ["/home/alice", "/home/al", "/home/alice"], // the home's text is not a whole element here
    ["/home/alice/docs", "/home/al", "/home/alice/docs"],
    ["/srv", "/home/al", "/srv"],
    ["/etc", "/", "/etc"], // a root home shortens nothing
    ["/", "/", "/"],
    ["/srv", "", "/srv"], // home not known yet
    ["C:\\Users\\al\\Desktop", "C:\\Users\\al", "~\\Desktop"],
    ["C:\\Users\\alice", "C:\\Users\\al", "C:\\Users\\alice"],
    ["C:\\data", "C:\\", "C:\\data"],
  ])("%s with home %s reads %s", (folder, home, text) => {
    expect(shortenFolder(folder, home)).toBe(text);
  });

  const homes = { local: "/home/al", remote: "/root" };
  it.each<[string, Partial<LiveTransfer>, string]>([
    ["an upload goes from local to remote", { direction: "upload", srcDir: "/home/al/docs", dstDir: "/root/in" }, "L(~/docs) → R(~/in)"],
    ["a download goes from remote to local", { direction: "download", srcDir: "/root", dstDir: "/home/al" }, "R(~) → L(~)"],
    ["each side uses its own home", { direction: "upload", srcDir: "/root", dstDir: "/home/al" }, "L(/root) → R(/home/al)"],
    ["an empty folder falls back to the file's parent", { srcDir: "", src: "/home/al/a/f", dstDir: "", dst: "/tmp/f" }, "L(~/a) → R(/tmp)"],
    ["direction marks are made visible", { srcDir: "/home/al/\u202Egpj.exe" }, "L(~/[U+202E]gpj.exe) → R(/srv/www)"],
  ])("%s", (_name, patch, text) => {
    expect(folderLine(item("f", patch), homes)).toBe(text);
  });

  it.each([
    ["/srv/www/a.txt", "/srv/www"],
    ["/a.txt", "/"],
    ["C:\\Users\\al\\a.txt", "C:\\Users\\al"],
    ["C:\\a.txt", "C:\\"],
    ["a.txt", ""],
  ])("the parent of %s is %s", (path, parent) => {
    expect(parentFolder(path)).toBe(parent);
  });

  it("shows a file in the folder that holds its destination, on the destination's side", () => {
    // A file deep inside a copied tree: its own folder, not the request's.
    expect(showInFolderTarget(item("f", { direction: "download", dst: "/home/al/in/sub/f", dstDir: "/home/al/in" }))).toEqual({
      side: "local",
      folder: "/home/al/in/sub",
    });
    expect(showInFolderTarget(item("f", { direction: "upload", dst: "/srv/f" }))).toEqual({ side: "remote", folder: "/srv" });
  });

  it("writes direction marks in names as code points", () => {
    expect(displayName("a\u202Etxt.exe\u2066\u061C")).toBe("a[U+202E]txt.exe[U+2066][U+061C]");
    expect(displayName("plain name.txt")).toBe("plain name.txt");
  });
});

describe("row status and actions", () => {
  it.each<[string, Partial<LiveTransfer>, string, string[]]>([
    ["waiting for a conflict answer", { state: "running", waiting: true, bytes: MB, rate: 5 }, "Waiting for your answer · file exists", ["pause", "cancel"]],
    ["running, no rate yet", { state: "running", bytes: 0 }, "0.0 / 3.0 MB · Starting", ["pause", "cancel"]],
    ["running with a rate and time left", { state: "running", bytes: 1.5 * MB, rate: 512 * KB, etaMs: 3000 }, "1.5 / 3.0 MB · 512 KB/s · 3s left", ["pause", "cancel"]],
    ["running with an estimate too long to mean anything", { state: "running", bytes: 1, size: 10, rate: 1, etaMs: Number.MAX_SAFE_INTEGER }, "1 / 10 B · 1 B/s", ["pause", "cancel"]],
    ["running with no total yet", { state: "running", bytes: 2 * MB, size: -1, rate: MB }, "2.0 MB · 1.0 MB/s", ["pause", "cancel"]],
    ["queued", { state: "queued" }, "Queued · 3.0 MB", ["cancel"]],
    ["paused", { state: "paused", bytes: 1.5 * MB }, "Paused · 1.5 / 3.0 MB", ["resume", "cancel"]],
    ["done", { state: "done", bytes: 3 * MB, elapsedMs: 200_000 }, "Done · 3.0 MB in 3m 20s", ["show"]],
    ["failed with a message", { state: "failed", error: { code: "io", message: "The disk is full.", retryable: true } }, "Failed · The disk is full.", ["retry", "cancel"]],
    ["failed without a message", { state: "failed", error: { code: "io", message: " ", retryable: true } }, "Failed · Retry the transfer.", ["retry", "cancel"]],
    ["failed without an error record", { state: "failed" }, "Failed · Retry the transfer.", ["retry", "cancel"]],
    ["canceled", { state: "canceled" }, "Canceled", ["retry"]],
    ["skipped", { state: "skipped" }, "Skipped · already exists", []],
  ])("%s", (_name, patch, status, actions) => {
    const row = item("f", patch);
    expect(statusText(row)).toBe(status);
    expect(rowActions(row)).toEqual(actions);
  });

  it.each<[Partial<LiveTransfer>, number | null]>([
    [{ bytes: 0, size: 0 }, null],
    [{ bytes: 5, size: -1 }, null],
    [{ bytes: 250, size: 1000 }, 0.25],
    [{ bytes: 2000, size: 1000 }, 1],
  ])("progress of %o is %s", (patch, fraction) => {
    expect(progressFraction(item("f", patch))).toBe(fraction);
  });
});

describe("row order and the row limit", () => {
  it("orders by state, keeps queue order within a state, and lists done items newest first", () => {
    const at = (minute: number) => new Date(Date.UTC(2026, 0, 1, 12, minute)).toISOString();
    const rows = [
      item("done-old", { state: "done", finishedAt: at(1) }),
      item("queued-1", { state: "queued" }),
      item("skipped", { state: "skipped" }),
      item("done-new", { state: "done", finishedAt: at(9) }),
      item("failed", { state: "failed" }),
      item("running", { state: "running" }),
      item("done-unknown-time", { state: "done", finishedAt: "garbage" }),
      item("canceled", { state: "canceled" }),
      item("paused", { state: "paused" }),
      item("queued-2", { state: "queued" }),
      item("done-mid", { state: "done", finishedAt: at(5) }),
    ];
    expect(orderRows(rows).map((r) => r.id)).toEqual([
      "running",
      "queued-1",
      "queued-2",
      "paused",
      "failed",
      "canceled",
      "skipped",
      "done-new",
      "done-mid",
      "done-old",
      "done-unknown-time",
    ]);
  });

  it.each([
    [ROW_LIMIT, ROW_LIMIT, null],
    [ROW_LIMIT + 1, ROW_LIMIT, "and 1 more…"],
    [320, ROW_LIMIT, "and 20 more…"],
    [0, 0, null],
  ])("%d items show %d rows and %s", (total, shown, more) => {
    const items = Array.from({ length: total }, (_, i) => item(`i${i}`));
    const view = visibleRows(items);
    expect(view.rows).toHaveLength(shown);
    expect(view.more).toBe(more);
  });

  it("cuts after ordering, so running items are never the ones left out", () => {
    const items = [...Array.from({ length: 305 }, (_, i) => item(`q${i}`)), item("run", { state: "running" })];
    expect(visibleRows(items).rows[0]!.id).toBe("run");
  });
});

describe("heading and bulk buttons", () => {
  it.each<[string, TransferState[], string]>([
    ["nothing yet", [], "Transfers · 0 active · 0 queued · 0 done"],
    ["active and queued", ["running", "queued", "queued"], "Transfers · 1 active · 2 queued · 0 done"],
    [
      "every optional count when any",
      ["paused", "failed", "failed", "done", "skipped", "canceled"],
      "Transfers · 0 active · 0 queued · 1 paused · 2 failed · 1 done · 1 skipped",
    ],
  ])("%s", (_name, states, heading) => {
    expect(panelHeading(inStates(...states))).toBe(heading);
  });

  it.each<[TransferState[], "pause" | "resume" | null, boolean]>([
    [[], null, false],
    [["running", "paused"], "pause", false],
    [["queued", "done"], "pause", true],
    [["paused", "done"], "resume", true],
    [["failed", "canceled", "skipped"], null, false],
  ])("states %j offer %s and clear %s", (states, pauseOrResume, canClear) => {
    expect(bulkActions(inStates(...states))).toEqual({ pauseOrResume, canClear });
  });

  it("the stop button takes queued, running and paused items only", () => {
    const items = inStates("queued", "running", "paused", "done", "failed", "canceled", "skipped");
    expect(stoppableTransfers(items).map((i) => i.state)).toEqual(["queued", "running", "paused"]);
  });
});
