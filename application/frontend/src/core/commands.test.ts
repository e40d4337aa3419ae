import { describe, expect, it, vi } from "vitest";
import { commandForKey, onCommand, repeatsWhenHeld, runCommand, type KeyPress } from "./commands";

function press(code: string, mods: Partial<KeyPress> = {}, key = code.replace(/^Key|^Digit/, "")): KeyPress {
  return { key, code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods };
}

describe("keys", () => {
  it.each([
    ["Ctrl+Tab", press("Tab", { ctrlKey: true }, "Tab"), "tab.next"],
    ["Ctrl+Shift+Tab", press("Tab", { ctrlKey: true, shiftKey: true }, "Tab"), "tab.prev"],
    ["Ctrl+PageDown", press("PageDown", { ctrlKey: true }, "PageDown"), "tab.next"],
    ["Ctrl+PageUp", press("PageUp", { ctrlKey: true }, "PageUp"), "tab.prev"],
    ["Alt+1", press("Digit1", { altKey: true }), "tab.1"],
    ["Alt+9", press("Digit9", { altKey: true }), "tab.9"],
    ["Ctrl+T", press("KeyT", { ctrlKey: true }, "t"), "tab.quick"],
    ["Ctrl+Shift+T", press("KeyT", { ctrlKey: true, shiftKey: true }, "T"), "tab.reopen"],
    ["Ctrl+Shift+W", press("KeyW", { ctrlKey: true, shiftKey: true }, "W"), "tab.close"],
    ["Ctrl+Shift+N", press("KeyN", { ctrlKey: true, shiftKey: true }, "N"), "host.new"],
    ["Ctrl+Shift+D", press("KeyD", { ctrlKey: true, shiftKey: true }, "D"), "tab.duplicate"],
    ["Ctrl+Shift+L", press("KeyL", { ctrlKey: true, shiftKey: true }, "L"), "log.toggle"],
    ["Ctrl+Shift+F", press("KeyF", { ctrlKey: true, shiftKey: true }, "F"), "find"],
    ["Ctrl+Shift+C", press("KeyC", { ctrlKey: true, shiftKey: true }, "C"), "terminal.copy"],
    ["Ctrl+Shift+= (typed as +)", press("Equal", { ctrlKey: true, shiftKey: true }, "+"), "font.bigger"],
    ["Ctrl+Shift+-", press("Minus", { ctrlKey: true, shiftKey: true }, "_"), "font.smaller"],
    ["Ctrl+Shift+0", press("Digit0", { ctrlKey: true, shiftKey: true }, ")"), "font.reset"],
    // Keys the shell needs stay with the terminal.
    ["Ctrl+C", press("KeyC", { ctrlKey: true }, "c"), null],
    ["Ctrl+W", press("KeyW", { ctrlKey: true }, "w"), null],
    ["Ctrl+Alt+T", press("KeyT", { ctrlKey: true, altKey: true }, "t"), null],
    ["Alt+0", press("Digit0", { altKey: true }), null],
    ["plain F", press("KeyF", {}, "f"), null],
  ])("%s runs %s", (_name, ev, command) => {
    expect(commandForKey(ev, false)).toBe(command);
  });

  it.each([
    ["Cmd+Shift+]", press("BracketRight", { metaKey: true, shiftKey: true }, "}"), "tab.next"],
    ["Cmd+Shift+[", press("BracketLeft", { metaKey: true, shiftKey: true }, "{"), "tab.prev"],
    ["Cmd+3", press("Digit3", { metaKey: true }), "tab.3"],
    ["Cmd+=", press("Equal", { metaKey: true }, "="), "font.bigger"],
    ["Cmd+-", press("Minus", { metaKey: true }, "-"), "font.smaller"],
    ["Cmd+0", press("Digit0", { metaKey: true }), "font.reset"],
    ["Cmd+Shift+F", press("KeyF", { metaKey: true, shiftKey: true }, "F"), "find"],
    ["Ctrl+Tab on a Mac", press("Tab", { ctrlKey: true }, "Tab"), null],
  ])("on a Mac, %s runs %s", (_name, ev, command) => {
    expect(commandForKey(ev, true)).toBe(command);
  });

  it.each([
    ["F5 in a file pane", press("F5", {}, "F5"), { filePane: true }, "files.refresh"],
    ["F5 in a terminal", press("F5", {}, "F5"), { terminal: true }, null],
    ["F5 elsewhere", press("F5", {}, "F5"), {}, null],
    ["Ctrl+F5 in a file pane", press("F5", { ctrlKey: true }, "F5"), { filePane: true }, null],
    ["Shift+F5 in a file pane", press("F5", { shiftKey: true }, "F5"), { filePane: true }, null],
    ["Ctrl+K outside a terminal", press("KeyK", { ctrlKey: true }, "k"), {}, "sidebar.search"],
    ["Ctrl+K in a terminal", press("KeyK", { ctrlKey: true }, "k"), { terminal: true }, null],
    ["Ctrl+Shift+K", press("KeyK", { ctrlKey: true, shiftKey: true }, "K"), {}, null],
  ])("%s runs %s", (_name, ev, focus, command) => {
    expect(commandForKey(ev, false, focus)).toBe(command);
  });

  it("gives Command+K to the sidebar on a Mac even inside a terminal", () => {
    expect(commandForKey(press("KeyK", { metaKey: true }, "k"), true, { terminal: true })).toBe("sidebar.search");
  });

  it("repeats only tab switching and font size when a key is held", () => {
    expect(["tab.next", "tab.prev", "font.bigger", "font.smaller", "font.reset"].every(repeatsWhenHeld)).toBe(true);
    expect(
      ["tab.close", "tab.quick", "tab.reopen", "tab.duplicate", "host.new", "find", "tab.3", "terminal.copy", "files.refresh", "sidebar.search"].some(
        repeatsWhenHeld,
      ),
    ).toBe(false);
  });
});

describe("the command bus", () => {
  it("runs every handler of a name, survives a failing one, and stops after removal", () => {
    const calls: string[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const offA = onCommand("test.cmd", () => calls.push("a"));
    const offB = onCommand("test.cmd", () => {
      throw new Error("broken");
    });
    const offC = onCommand("test.cmd", () => calls.push("c"));
    expect(runCommand("test.cmd")).toBe(true);
    expect(calls).toEqual(["a", "c"]);
    offA();
    offB();
    offC();
    expect(runCommand("test.cmd")).toBe(false);
    expect(runCommand("nobody.handles")).toBe(false);
    error.mockRestore();
  });
});
