import { describe, expect, it } from "vitest";
import { folderPrefix, highlightParts, longestCommonStart, moveHighlight, suggestDelay, tabCompletion } from "./pathBox";

describe("path box", () => {
  it("asks at once after a separator and waits a little otherwise", () => {
    expect(suggestDelay("/etc/", "/")).toBe(0);
    expect(suggestDelay("/etc/ss", "/")).toBe(40);
    expect(folderPrefix("/etc/ss", "/")).toBe("/etc/");
    expect(folderPrefix("name", "/")).toBe("");
  });

  it.each([
    { text: "/etc/ss", paths: ["/etc/ssh", "/etc/ssl"], highlighted: -1, want: null },
    { text: "/etc/s", paths: ["/etc/ssh", "/etc/ssl"], highlighted: -1, want: "/etc/ss" },
    { text: "/etc/ss", paths: ["/etc/ssh", "/etc/ssl"], highlighted: 1, want: "/etc/ssl" },
    { text: "/etc/ss", paths: ["/etc/ssh"], highlighted: -1, want: "/etc/ssh" },
    { text: "/etc/x", paths: [], highlighted: -1, want: null },
  ])("Tab on $text gives $want", ({ text, paths, highlighted, want }) => {
    expect(tabCompletion(text, paths, highlighted, false)).toBe(want);
  });

  it("ignores case only on backslash panes", () => {
    expect(longestCommonStart(["C:\\Users", "c:\\users2"], true)).toBe("C:\\Users");
    expect(longestCommonStart(["/Data", "/data"], false)).toBe("/");
    expect(highlightParts("C:\\Users", "c:\\us", true)).toEqual({ match: "C:\\Us", rest: "ers" });
    expect(highlightParts("/Users", "/us", false)).toEqual({ match: "", rest: "/Users" });
  });

  it("cycles the highlight through the suggestions and back to the typed text", () => {
    const seen: number[] = [];
    let h = -1;
    for (let k = 0; k < 4; k++) seen.push((h = moveHighlight(h, 1, 2)));
    expect(seen).toEqual([0, 1, -1, 0]);
    expect(moveHighlight(-1, -1, 2)).toBe(1);
    expect(moveHighlight(0, 1, 0)).toBe(-1);
  });
});
