import { describe, expect, it } from "vitest";
import { clampSidebarWidth, nextFontSize, readFontSize, readHostsLayout, readHostsSort, readTheme } from "./prefs";

describe("preferences", () => {
  it.each([
    [null, 14],
    ["", 14],
    ["big", 14],
    ["16", 16],
    ["8", 9],
    ["30", 24],
    ["12.6", 13],
  ])("a stored font size of %j reads as %d", (stored, size) => {
    expect(readFontSize(stored)).toBe(size);
  });

  it.each([
    [24, "font.bigger", 24],
    [23, "font.bigger", 24],
    [9, "font.smaller", 9],
    [12, "font.smaller", 11],
    [20, "font.reset", 14],
    [20, "font.other", 20],
  ])("%d after %s is %d", (size, command, next) => {
    expect(nextFontSize(size, command)).toBe(next);
  });

  it("reads the theme, dark unless light or system is stored", () => {
    expect([null, "light", "system", "dark", "blue"].map(readTheme)).toEqual(["dark", "light", "system", "dark", "dark"]);
  });

  it.each([
    // stored, window width, width
    [null, 1280, 264],
    ["", 1280, 264],
    ["wide", 1280, 264],
    ["300", 1280, 300],
    ["300.6", 1280, 301],
    ["150", 1280, 200],
    ["900", 1280, 560],
    ["500", 700, 380], // the window less 320
    ["500", 400, 200], // never below 200, even when the window is narrow
    [450, 1000, 450],
  ])("a sidebar width of %j in a window %d wide is %d", (stored, windowWidth, width) => {
    expect(clampSidebarWidth(stored, windowWidth)).toBe(width);
  });

  it("reads the hosts layout and sort, with grid and name for anything unknown", () => {
    expect([null, "list", "grid", "table"].map(readHostsLayout)).toEqual(["grid", "list", "grid", "grid"]);
    expect([null, "address", "status", "name", "size"].map(readHostsSort)).toEqual(["name", "address", "status", "name", "name"]);
  });
});
