// The panel's and stop button's markup, rendered to text: what the file panes
// and the end-to-end tests find by their test ids.

import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { StopTransfersButton } from "./StopTransfers";
import { TransferPanel } from "./TransferPanel";
import type { TransferState } from "../bridge/generated";
import type { LiveTransfer } from "./transferList";

const ZERO = "0001-01-01T00:00:00Z";

function item(id: string, state: TransferState, patch: Partial<LiveTransfer> = {}): LiveTransfer {
  return {
    id,
    batchId: "b",
    sessionId: "s1",
    direction: "upload",
    name: `${id}.bin`,
    src: `/home/al/${id}.bin`,
    dst: `/srv/${id}.bin`,
    srcDir: "/home/al",
    dstDir: "/srv",
    size: 2048,
    bytes: 1024,
    state,
    waiting: false,
    startedAt: ZERO,
    finishedAt: ZERO,
    elapsedMs: 1000,
    ...patch,
  };
}

function panel(transfers: LiveTransfer[]): string {
  return renderToStaticMarkup(
    createElement(TransferPanel, { sessionId: "s1", transfers, homes: { local: "/home/al", remote: "/root" }, onShowInFolder: () => {} }),
  );
}

/** Each row's state, name and action test ids, in order. */
function rows(html: string): string[] {
  return html
    .split('data-testid="transfer-row"')
    .slice(1)
    .map((row) => {
      const state = /data-state="([^"]*)"/.exec(row)![1];
      const name = /data-name="([^"]*)"/.exec(row)![1];
      const actions = [...row.matchAll(/data-testid="transfer-action-(\w+)"/g)].map((m) => m[1]).join(",");
      return `${state} ${name} [${actions}]`;
    });
}

/** The heading as it reads, without its markup. */
const heading = (html: string) => /<h2[^>]*>(.*?)<\/h2>/.exec(html)![1]!.replace(/<[^>]+>/g, "");

const button = (html: string, testId: string) => new RegExp(`<button[^>]*data-testid="${testId}"[^>]*>`).exec(html)?.[0] ?? null;

describe("the transfer panel's markup", () => {
  it("says what to do when there is nothing, with clear finished disabled", () => {
    const html = panel([]);
    expect(html).toContain('data-testid="transfer-panel"');
    expect(html).toContain("Select files and press Upload or Download to transfer them.");
    expect(heading(html)).toBe("Transfers · 0 active · 0 queued · 0 done");
    expect(button(html, "transfers-clear")).toContain("disabled");
    expect(button(html, "transfers-pause-all")).toBeNull();
    expect(button(html, "transfers-resume-all")).toBeNull();
  });

  it("lists rows in state order with each state's actions and a bar for the running one", () => {
    const html = panel([
      item("d", "done"),
      item("q", "queued"),
      item("f", "failed", { error: { code: "io", message: "The disk is full.", retryable: true } }),
      item("r", "running", { rate: 1024, etaMs: 1000 }),
      item("p", "paused"),
    ]);
    expect(rows(html)).toEqual([
      "running r.bin [pause,cancel]",
      "queued q.bin [cancel]",
      "paused p.bin [resume,cancel]",
      "failed f.bin [retry,cancel]",
      "done d.bin [show]",
    ]);
    expect(html.match(/role="progressbar"/g)).toHaveLength(1);
    expect(html).toContain('aria-valuenow="50"');
    expect(html).toContain("1.0 / 2.0 KB · 1.0 KB/s · 1s left");
    expect(html).toContain("L(~) → R(/srv)");
    expect(html).toContain("Failed · The disk is full.");
    expect(button(html, "transfers-pause-all")).not.toContain("disabled");
    expect(button(html, "transfers-clear")).not.toContain("disabled");
  });

  it("offers resume all when only paused items are left", () => {
    const html = panel([item("p", "paused"), item("c", "canceled")]);
    expect(button(html, "transfers-resume-all")).not.toBeNull();
    expect(button(html, "transfers-pause-all")).toBeNull();
    expect(button(html, "transfers-clear")).toContain("disabled");
  });

  it("lists 300 of 320 items and counts the rest", () => {
    const html = panel(Array.from({ length: 320 }, (_, i) => item(`i${i}`, "queued")));
    expect(rows(html)).toHaveLength(300);
    expect(html).toContain("and 20 more…");
  });

  it("shows a name's direction marks as code points, in the row and not only in the title", () => {
    const html = panel([item("x", "queued", { name: "a\u202Egpj.exe" })]);
    expect(html).toContain(">a[U+202E]gpj.exe<");
  });
});

describe("the stop button", () => {
  const stop = (transfers: LiveTransfer[]) => button(renderToStaticMarkup(createElement(StopTransfersButton, { transfers })), "transfers-stop");

  it.each<[string, LiveTransfer[], string, boolean]>([
    ["nothing to stop", [item("d", "done"), item("f", "failed")], "No transfers running", true],
    ["one paused item", [item("p", "paused"), item("d", "done")], "Stop 1 transfer", false],
    ["queued, running and paused", [item("q", "queued"), item("r", "running"), item("p", "paused")], "Stop 3 transfers", false],
  ])("%s", (_name, transfers, title, disabled) => {
    const html = stop(transfers)!;
    expect(html).toContain(`title="${title}"`);
    expect(html.includes("disabled")).toBe(disabled);
  });
});
