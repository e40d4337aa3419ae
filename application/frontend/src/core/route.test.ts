import { describe, expect, it } from "vitest";
import { windowKind } from "./route";

describe("the window a page address opens", () => {
  it.each([
    ["", { kind: "main" }],
    ["#", { kind: "main" }],
    ["#/", { kind: "main" }],
    ["#/bench", { kind: "bench", auto: false }],
    ["#/bench/auto?size=8", { kind: "bench", auto: true }],
    ["#/benchauto", { kind: "bench", auto: true }],
    ["#/w/tabs-2_b", { kind: "tabs", name: "tabs-2_b" }],
    // "main" is the main window, whatever its route.
    ["#/w/main", { kind: "main" }],
    ["#/w/", { kind: "main" }],
    ["#/w/a b", { kind: "main" }],
    ["#/w/x/y", { kind: "main" }],
    ["#/auto", { kind: "main" }],
    ["#/x/bench", { kind: "main" }],
  ])("%j opens %j", (hash, kind) => {
    expect(windowKind(hash)).toEqual(kind);
  });
});
