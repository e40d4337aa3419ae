import { describe, expect, it } from "vitest";
import { benchRoute, readCount } from "./options";

describe("bench options", () => {
  it.each([
    ["#/bench", { auto: false, sizeMb: 500, samples: 200 }],
    ["#/bench/auto", { auto: true, sizeMb: 500, samples: 200 }],
    ["#/bench-auto", { auto: true, sizeMb: 500, samples: 200 }],
    ["#/bench/auto?size=8&samples=20", { auto: true, sizeMb: 8, samples: 20 }],
    ["#/bench?samples=5", { auto: false, sizeMb: 500, samples: 5 }],
    ["#/bench/auto?size=0&samples=-3", { auto: true, sizeMb: 500, samples: 200 }],
    ["#/bench/auto?size=1e3&samples=2.5", { auto: true, sizeMb: 500, samples: 200 }],
    ["#/bench/auto?size=100001", { auto: true, sizeMb: 500, samples: 200 }],
    ["/bench?size=100000", { auto: false, sizeMb: 100000, samples: 200 }],
  ])("%s", (hash, expected) => {
    expect(benchRoute(hash)).toEqual(expected);
  });

  it.each([
    [" 12 ", 12],
    ["1", 1],
    ["0", null],
    ["101", null],
    ["", null],
    ["12abc", null],
    ["-5", null],
    ["7.0", null],
  ])("reads %j between 1 and 100 as %j", (text, value) => {
    expect(readCount(text, 1, 100)).toBe(value);
  });
});
