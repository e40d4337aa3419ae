import { describe, expect, it } from "vitest";
import { MarkerScanner, newRunId, withMarker } from "./markers";

const marker = "swb-r1d2-7-0-end";

describe("markers", () => {
  it.each([
    ["the marker alone", [marker], [{ step: 7, status: 0 }]],
    ["after output on the same line", [`lots of output${marker}\r\n`], [{ step: 7, status: 0 }]],
    ["a failing command", ["swb-r1d2-3-127-end\r\n"], [{ step: 3, status: 127 }]],
    ["two in one piece, in order", ["swb-r1d2-1-0-end\r\n$ swb-r1d2-2-1-end"], [{ step: 1, status: 0 }, { step: 2, status: 1 }]],
    ["the shell's echo of the typed line", [withMarker("r1d2", 7, "cat /tmp/f") + "\r\n"], []],
    ["another run's marker", ["swb-zzzz-7-0-end"], []],
    ["a marker without its end", ["swb-r1d2-7-0-en", "d"], [{ step: 7, status: 0 }]],
    ["a broken marker", ["swb-r1d2-7-x-end"], []],
  ])("%s", (_name, pieces, expected) => {
    const scanner = new MarkerScanner("r1d2");
    expect(pieces.flatMap((piece) => scanner.push(piece))).toEqual(expected);
  });

  it("finds a marker split at any point between two pieces, once", () => {
    const text = `output\r\n${marker}\r\nprompt$ `;
    for (let cut = 0; cut <= text.length; cut++) {
      const scanner = new MarkerScanner("r1d2");
      const found = [...scanner.push(text.slice(0, cut)), ...scanner.push(text.slice(cut)), ...scanner.push("more output")];
      expect(found, `cut at ${cut}`).toEqual([{ step: 7, status: 0 }]);
    }
  });

  it("finds a marker that arrives one character at a time after a long output", () => {
    const scanner = new MarkerScanner("r1d2");
    expect(scanner.push("x".repeat(100_000))).toEqual([]);
    const found = Array.from(marker).flatMap((ch) => scanner.push(ch));
    expect(found).toEqual([{ step: 7, status: 0 }]);
  });

  it("types what the shell turns into the marker", () => {
    // The shell joins the quoted pieces: "swb-ID" '-7-' $? '-end'.
    const line = withMarker("r1d2", 7, "true");
    expect(line).toBe(`true; echo "swb-r1d2"'-7-'$?'-end'`);
    const joined = line.slice(line.indexOf("echo ") + 5).replace(/["']/g, "").replace("$?", "0");
    expect(new MarkerScanner("r1d2").push(joined)).toEqual([{ step: 7, status: 0 }]);
  });

  it("makes run ids of eight letters and digits", () => {
    expect(newRunId(() => 0)).toBe("00000000");
    expect(newRunId(() => 0.999)).toBe("zzzzzzzz");
    expect(newRunId()).toMatch(/^[0-9a-z]{8}$/);
  });
});
