import { describe, expect, it } from "vitest";
import type { Entry, ListingInfo, ViewOptions } from "../bridge/generated";
import { BLOCK, PaneListing, type ListingApi } from "./listing";
import { fileTexts } from "./texts";

const view: ViewOptions = { sort: "name", desc: false, hidden: false, filter: "" };
const entry = (name: string): Entry => ({ name, size: 1, mode: 0o644, perm: "-rw-r--r--", modTime: "", isDir: false, isLink: false });

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A program whose replies the test releases one by one. */
class FakeApi implements ListingApi {
  lists: { path: string; reply: ReturnType<typeof deferred<ListingInfo>>; signal?: AbortSignal }[] = [];
  rows: { id: string; start: number; count: number; reply: ReturnType<typeof deferred<Entry[]>> }[] = [];
  released: string[] = [];
  names = (id: string, start: number, count: number) => Array.from({ length: count }, (_, k) => entry(`${id}-${start + k}`));
  List(_pane: unknown, path: string, _options: ViewOptions, _refresh: boolean, call?: { signal?: AbortSignal }) {
    const reply = deferred<ListingInfo>();
    this.lists.push({ path, reply, signal: call?.signal });
    return reply.promise;
  }
  View() {
    return Promise.resolve(3);
  }
  Rows(id: string, start: number, count: number) {
    const reply = deferred<Entry[]>();
    this.rows.push({ id, start, count, reply });
    return reply.promise;
  }
  Release(id: string) {
    this.released.push(id);
    return Promise.resolve();
  }
}

const info = (id: string, path: string, count: number): ListingInfo => ({ id, path, parent: "/", home: "/home/al", sep: "/", count });
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("a pane's listing", () => {
  it("drops row replies that an update overtook, and fetches each block once", async () => {
    const api = new FakeApi();
    const l = new PaneListing(api, { kind: "remote", sessionId: "s1" });
    const opened = l.open("/srv", view, false);
    api.lists[0]!.reply.resolve(info("L1", "/srv", 250));
    expect(await opened).toBe(true);

    l.ensure(0, 150);
    l.ensure(10, 120);
    expect(api.rows.map((r) => r.start)).toEqual([0, BLOCK]);

    // The listing changed before the first block came back.
    l.updated("L1", 251);
    api.rows[0]!.reply.resolve([entry("stale")]);
    await tick();
    expect(l.row(0)).toBeUndefined();
    expect(l.snapshot().count).toBe(251);

    l.ensure(0, 10);
    api.rows[2]!.reply.resolve([entry("fresh")]);
    await tick();
    expect(l.row(0)?.name).toBe("fresh");
    expect(l.indexOf("fresh")).toBe(0);
    // Updates of other listings change nothing.
    l.updated("L9", 1);
    expect(l.row(0)?.name).toBe("fresh");
  });

  it("shows the folder opened last even when an older open answers later, releasing the older one", async () => {
    const api = new FakeApi();
    const l = new PaneListing(api, { kind: "local" });
    const first = l.open("/slow", view, false);
    const second = l.open("/fast", view, false);
    expect(api.lists[0]!.signal?.aborted).toBe(true);
    api.lists[1]!.reply.resolve(info("FAST", "/fast", 1));
    api.lists[0]!.reply.resolve(info("SLOW", "/slow", 1));
    expect(await second).toBe(true);
    expect(await first).toBe(false);
    expect(l.snapshot().info?.id).toBe("FAST");
    expect(api.released).toEqual(["SLOW"]);
    l.dispose();
    expect(api.released).toEqual(["SLOW", "FAST"]);
  });

  it.each([
    ["a failure shows its message", { code: "permission_denied", message: "You don't have permission to open this folder." }, "remote", false, "You don't have permission to open this folder."],
    ["a session that ended says so", { code: "canceled", message: "The operation has been cancelled." }, "remote", false, fileTexts.connectionEnded],
    ["the pane's own cancellation is silent", { code: "canceled", message: "x" }, "remote", true, null],
  ] as const)("%s", async (_what, err, kind, ownCancel, want) => {
    const api = new FakeApi();
    const l = new PaneListing(api, kind === "remote" ? { kind, sessionId: "s1" } : { kind });
    const opening = l.open("/x", view, false);
    if (ownCancel) {
      // Opening another folder cancels this one; that one then fails too.
      const next = l.open("/y", view, false);
      api.lists[0]!.reply.reject(err);
      api.lists[1]!.reply.reject({ code: "not_found", message: "gone" });
      await next;
      await opening;
      expect(l.snapshot().problem).toBe("gone");
      return;
    }
    api.lists[0]!.reply.reject(err);
    expect(await opening).toBe(false);
    expect(l.snapshot().problem).toBe(want);
    expect(l.snapshot().loading).toBe(false);
  });

  it("fetches the names of a range past what is shown, at most 1000 a call", async () => {
    const api = new FakeApi();
    const l = new PaneListing(api, { kind: "local" });
    const opened = l.open("/big", view, false);
    api.lists[0]!.reply.resolve(info("B", "/big", 2500));
    await opened;
    const names = l.names(5, 2499);
    for (let k = 0; k < 3; k++) {
      await tick();
      const r = api.rows[k]!;
      r.reply.resolve(api.names(r.id, r.start, r.count));
    }
    const got = await names;
    expect(api.rows.map((r) => [r.start, r.count])).toEqual([
      [5, 1000],
      [1005, 1000],
      [2005, 495],
    ]);
    expect(got).toHaveLength(2495);
    expect([got[0], got.at(-1)]).toEqual(["B-5", "B-2499"]);
    expect(l.entry("B-2499")?.name).toBe("B-2499");
  });
});
