import { describe, expect, it, vi } from "vitest";
import { exitText, makeCopier, shellTitle } from "./display";

describe("the terminal header", () => {
  it.each([
    ["", "shell"],
    ["   ", "shell"],
    ["vim notes.txt", "vim notes.txt"],
    ["x".repeat(48), "x".repeat(48)],
    ["x".repeat(49), `${"x".repeat(47)}…`],
    // Counted in characters, not UTF-16 units.
    ["😀".repeat(48), "😀".repeat(48)],
  ])("shows the title %j as %j", (title, shown) => {
    expect(shellTitle(title)).toBe(shown);
  });

  it.each([
    [{ status: 0, reason: "exited" }, "The shell exited with status 0."],
    [{ status: 130, reason: "exited" }, "The shell exited with status 130."],
    [{ status: -1, signal: "KILL", reason: "exited" }, "The shell was ended by signal KILL."],
    [{ status: -1, reason: "exited" }, "The shell ended without an exit status."],
    [{ status: -1, reason: "closed" }, "This terminal was closed."],
    [{ status: -1, reason: "connection lost" }, "The connection was lost, so this terminal ended."],
  ])("describes the exit %j", (exit, text) => {
    expect(exitText(exit)).toBe(text);
  });

  // The program may end a terminal as lost while the user's Disconnect closes the connection under it.
  it.each([
    ["closed", "disconnected", "This terminal was closed."],
    ["connection lost", "disconnected", "This terminal was closed."],
    ["connection lost", "lost", "This terminal ended with the connection."],
    ["connection lost", "connected", "The connection was lost, so this terminal ended."],
    ["exited", "disconnected", "The shell exited with status 0."],
  ])("an exit %s while the session is %s reads %j", (reason, state, text) => {
    expect(exitText({ status: reason === "exited" ? 0 : -1, reason }, state)).toBe(text);
  });
});

describe("copying a selection", () => {
  it("writes the same text once within 400 ms, and again after", async () => {
    let now = 1000;
    const write = vi.fn(async (_text: string) => undefined);
    const copy = makeCopier(write, () => now);
    expect(await copy("ls -l")).toBe(true);
    now += 399;
    expect(await copy("ls -l")).toBe(false);
    expect(await copy("pwd")).toBe(true);
    now += 400;
    expect(await copy("pwd")).toBe(true);
    expect(await copy("")).toBe(false);
    expect(write.mock.calls.map((c) => c[0])).toEqual(["ls -l", "pwd", "pwd"]);
  });
});
