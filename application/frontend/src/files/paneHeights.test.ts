import { describe, expect, it } from "vitest";
import { clampSplit, readPaneHeights } from "./paneHeights";

describe("file area height", () => {
  it.each([
    [null, {}],
    ["garbage", {}],
    ['{"split": -5}', {}],
    ['{"split": "300"}', {}],
    ['{"split": 312.6}', { split: 313 }],
  ])("reads %j as %j", (stored, want) => {
    expect(readPaneHeights(stored)).toEqual(want);
  });

  it.each([
    [50, 800, 180],
    [400, 800, 400],
    [790, 800, 704],
    // A body too small for both keeps the files' minimum.
    [300, 200, 180],
  ])("height %d in a %d px body becomes %d", (height, body, want) => {
    expect(clampSplit(height, body)).toBe(want);
  });
});
