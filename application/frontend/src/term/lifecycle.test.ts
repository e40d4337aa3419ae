import { describe, expect, it } from "vitest";
import type { ExitInfo, SessionInfo } from "../bridge/generated";
import { texts } from "../texts";
import { ExitBook, errorOutput, placeholderText, shouldOpen, socketProblem, type Phase } from "./lifecycle";

const exitOf = (termId: string, status = 0): ExitInfo => ({ termId, status, reason: "exited" });

describe("opening a terminal", () => {
  const phases: Phase[] = ["waiting", "opening", "open", "failed", "exited"];

  it("opens only from waiting, with a connected session, a usable size and an emulator", () => {
    for (const phase of phases) {
      for (const connected of [false, true]) {
        for (const fits of [false, true]) {
          for (const ready of [false, true]) {
            const want = phase === "waiting" && connected && fits && ready;
            expect(shouldOpen({ phase, connected, fits, ready }), JSON.stringify({ phase, connected, fits, ready })).toBe(want);
          }
        }
      }
    }
  });
});

describe("shell exits", () => {
  it("gives an exit that came before Open answered to that terminal, and forgets the others", () => {
    const book = new ExitBook();
    expect(book.report(exitOf("t1", 3), null)).toBe("held");
    expect(book.report(exitOf("t9"), null)).toBe("held");
    expect(book.opened("t1")).toEqual(exitOf("t1", 3));
    // Held exits are dropped once a terminal opens, whichever it was.
    expect(book.opened("t9")).toBeNull();
  });

  it("tells the open terminal's exit from others and from payloads without an id", () => {
    const book = new ExitBook();
    expect(book.report(exitOf("t1"), "t1")).toBe("ours");
    expect(book.opened("t1")).toBeNull();
    expect(book.report(exitOf("t2"), "t1")).toBe("held");
    expect(book.report(null, "t1")).toBe("ignored");
    expect(book.report({ status: 0, reason: "x" } as unknown as ExitInfo, "t1")).toBe("ignored");
    expect(book.opened("t3")).toBeNull();
  });
});

describe("what the tab says without a shell", () => {
  const session = (state: SessionInfo["state"], error?: SessionInfo["error"]): SessionInfo => ({
    id: "s",
    target: "u@h",
    state,
    latencyMs: 0,
    ...(error ? { error } : {}),
  });

  it.each([
    ["a connecting session", session("connecting"), "Connecting…"],
    ["no session yet", undefined, `${texts.notConnected}…`],
    ["a failed session with its message", session("failed", { code: "auth_failed", message: "Refused.", retryable: false }), "Refused."],
    ["a failed session without a record", session("failed"), texts.connectFailed],
    ["an attempt the user cancelled", session("failed", { code: "canceled", message: "The operation has been cancelled.", retryable: false }), "The connection was cancelled."],
  ])("%s", (_name, info, text) => {
    expect(placeholderText(info)).toBe(text);
  });

  it.each<[Phase, "idle" | "connecting" | "ready" | "waiting", string | null, string | null]>([
    ["open", "ready", null, null],
    ["open", "waiting", "Refused by the program.", "Refused by the program."],
    ["open", "connecting", null, texts.termReconnecting],
    ["exited", "waiting", "Refused by the program.", null],
    ["waiting", "connecting", null, null],
  ])("a socket problem in phase %s with the socket %s (%s) reads %s", (phase, state, problem, want) => {
    expect(socketProblem(phase, { state, problem })).toBe(want);
  });
});

describe("failures written into the emulator", () => {
  it.each([
    ["one line", "Refused.", "\x1b[31mRefused.\x1b[0m\r\n"],
    ["line ends made CR LF", "a\nb\r\nc", "\x1b[31ma\r\nb\r\nc\x1b[0m\r\n"],
    ["control sequences dropped", "bad\x1b[2Jthing\x07\x9b", "\x1b[31mbad[2Jthing\x1b[0m\r\n"],
    ["nothing for no text", null, null],
    ["nothing for empty text", "", null],
  ])("%s", (_name, text, want) => {
    expect(errorOutput(text)).toBe(want);
  });
});
