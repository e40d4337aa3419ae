import { describe, expect, it, vi } from "vitest";
import {
  CLOSED_TABS_KEPT,
  closeTab,
  connectOrigin,
  duplicateActiveTab,
  emptyTabs,
  openTab,
  takeClosed,
  type TabOrigin,
  type TabState,
} from "./tabs";

const quick = (text: string): TabOrigin => ({ kind: "quick", text });
const states = (map: Record<string, string>) => (id: string) => map[id];

/** Tabs for sessions s1 (a@h1) and s2 (b@h2), the first one active. */
function twoSessions(): TabState {
  let state = openTab(emptyTabs, "s1", quick("a@h1"));
  state = openTab(state, "s2", quick("b@h2"));
  return { ...state, activeKey: state.tabs[0]!.key };
}

const view = (state: TabState) => state.tabs.map((t) => `${t.key}:${t.sessionId}`);

describe("opening and duplicating tabs", () => {
  it("gives every tab its own key and makes the new one active", () => {
    const state = openTab(openTab(emptyTabs, "s1", quick("a@h1")), "s1", quick("a@h1"));
    expect(view(state)).toEqual(["tab-1:s1", "tab-2:s1"]);
    expect(state.activeKey).toBe("tab-2");
  });

  it("puts a duplicate right after the active tab, on the same session and origin", () => {
    const state = duplicateActiveTab(twoSessions(), states({ s1: "connected", s2: "connected" }));
    expect(view(state)).toEqual(["tab-1:s1", "tab-3:s1", "tab-2:s2"]);
    expect(state.activeKey).toBe("tab-3");
    expect(state.tabs[1]!.origin).toEqual(quick("a@h1"));
  });

  it.each(["connecting", "authenticating", "lost", "failed", "disconnected", undefined])(
    "does nothing while the session is %s",
    (sessionState) => {
      const before = twoSessions();
      expect(duplicateActiveTab(before, () => sessionState)).toBe(before);
    },
  );

  it("does nothing without an active tab", () => {
    const before = { ...twoSessions(), activeKey: null };
    expect(duplicateActiveTab(before, () => "connected")).toBe(before);
  });
});

describe("closing tabs", () => {
  it("disconnects a session only when its last tab closes", () => {
    let state = duplicateActiveTab(twoSessions(), () => "connected"); // tab-1:s1, tab-3:s1, tab-2:s2
    const first = closeTab(state, "tab-3");
    expect(first.disconnect).toBeNull();
    state = first.state;
    const last = closeTab(state, "tab-1");
    expect(last.disconnect).toBe("s1");
    expect(view(last.state)).toEqual(["tab-2:s2"]);
  });

  it.each([
    ["the next tab after the active middle one", "tab-3", "tab-3", "tab-2"],
    ["the previous tab after the active last one", "tab-2", "tab-2", "tab-3"],
    ["the same tab when another one closes", "tab-1", "tab-3", "tab-1"],
  ])("makes active %s", (_name, active, closing, expected) => {
    const state = { ...duplicateActiveTab(twoSessions(), () => "connected"), activeKey: active };
    expect(closeTab(state, closing).state.activeKey).toBe(expected);
  });

  it("leaves no active tab after the last one", () => {
    const { state } = closeTab(openTab(emptyTabs, "s1", quick("h")), "tab-1");
    expect(state.tabs).toEqual([]);
    expect(state.activeKey).toBeNull();
  });

  it("ignores a key that is not open, and remembers nothing for it", () => {
    const before = twoSessions();
    const result = closeTab(before, "tab-99");
    expect(result.state).toBe(before);
    expect(result.disconnect).toBeNull();
  });
});

describe("reopening closed tabs", () => {
  it("hands back closed tabs' origins newest first, then nothing", () => {
    let state = twoSessions();
    state = closeTab(state, "tab-1").state;
    state = closeTab(state, "tab-2").state;
    const reopened: (TabOrigin | null)[] = [];
    for (let i = 0; i < 3; i++) {
      const taken = takeClosed(state);
      reopened.push(taken.origin);
      state = taken.state;
    }
    expect(reopened).toEqual([quick("b@h2"), quick("a@h1"), null]);
  });

  it("remembers a closed duplicate as well, with its session's origin", () => {
    let state = duplicateActiveTab(twoSessions(), () => "connected");
    state = closeTab(state, "tab-3").state;
    expect(takeClosed(state).origin).toEqual(quick("a@h1"));
  });

  it(`keeps only the last ${CLOSED_TABS_KEPT} closed tabs`, () => {
    let state = emptyTabs;
    for (let i = 1; i <= CLOSED_TABS_KEPT + 3; i++) {
      state = openTab(state, `s${i}`, quick(`h${i}`));
      state = closeTab(state, state.activeKey!).state;
    }
    expect(state.closed).toHaveLength(CLOSED_TABS_KEPT);
    expect(state.closed[0]).toEqual(quick("h4"));
    expect(state.closed.at(-1)).toEqual(quick(`h${CLOSED_TABS_KEPT + 3}`));
  });

  it("connects quick-connect tabs with their text, and saved hosts through the profile connector", async () => {
    const quickConnect = vi.fn(async (text: string) => `quick:${text}`);
    const profile = vi.fn(async (id: string) => `profile:${id}`);
    await expect(connectOrigin(quick("u@h:2222"), { quick: quickConnect, profile })).resolves.toBe("quick:u@h:2222");
    await expect(connectOrigin({ kind: "profile", profileId: "p7" }, { quick: quickConnect, profile })).resolves.toBe(
      "profile:p7",
    );
    expect(quickConnect).toHaveBeenCalledTimes(1);
    expect(profile).toHaveBeenCalledTimes(1);
  });

  it("refuses a saved host with an error record while no profile connector is given", async () => {
    const quickConnect = vi.fn(async () => "s");
    await expect(connectOrigin({ kind: "profile", profileId: "p7" }, { quick: quickConnect })).rejects.toMatchObject({
      code: "unavailable",
      message: expect.stringMatching(/\S/),
    });
    expect(quickConnect).not.toHaveBeenCalled();
  });
});
