import { describe, expect, it } from "vitest";
import { nextFontSize, readFontSize, readTheme } from "./prefs";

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
});
