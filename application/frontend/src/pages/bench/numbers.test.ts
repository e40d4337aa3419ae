import { describe, expect, it } from "vitest";
import { formatNumber, mibPerSecond, percentile } from "./numbers";

const oneToHundred = Array.from({ length: 100 }, (_, i) => 100 - i); // unsorted on purpose

describe("bench numbers", () => {
  it.each([
    [oneToHundred, 50, 50],
    [oneToHundred, 99, 99],
    [oneToHundred, 100, 100],
    [oneToHundred, 0, 1],
    [[7], 50, 7],
    [[7], 99, 7],
    [[3, 1, 2], 50, 2],
    [[1, 2, 3, 4], 50, 2],
    [[1, 2, 3, 4], 51, 3],
    // One slow sample among 200 is beyond the 99th percentile; three are not.
    [[...Array(199).fill(1), 500], 99, 1],
    [[...Array(197).fill(1), 500, 500, 500], 99, 500],
  ])("percentile of %j at %d is %d", (samples, p, expected) => {
    expect(percentile(samples, p)).toBe(expected);
  });

  it("has no percentile without samples and leaves its input alone", () => {
    expect(percentile([], 50)).toBeNaN();
    const samples = [3, 1, 2];
    percentile(samples, 50);
    expect(samples).toEqual([3, 1, 2]);
  });

  it.each([
    [1024 * 1024, 1000, 1],
    [500 * 1024 * 1024, 4000, 125],
    [1000, 0, 0],
  ])("%d bytes in %d ms is %d MiB/s", (bytes, ms, expected) => {
    expect(mibPerSecond(bytes, ms)).toBe(expected);
  });

  it.each([
    [12.3456, "12.35"],
    [3, "3"],
    [0.5, "0.5"],
    [NaN, "–"],
    [Infinity, "–"],
  ])("shows %d as %s", (value, text) => {
    expect(formatNumber(value)).toBe(text);
  });
});
