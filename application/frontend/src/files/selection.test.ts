import { describe, expect, it } from "vitest";
import {
  clickRow,
  emptySelection,
  isSelected,
  movedFocus,
  rangeBounds,
  rectSelection,
  refind,
  resolveSelection,
  selectAll,
  selectRange,
  selectionSize,
  typeAhead,
  type Selection,
} from "./selection";

const chosen = (sel: Selection, names: string[]) => names.filter((n) => isSelected(sel, n));
const rows = ["a", "b", "c", "d", "e", "f"];

describe("selection", () => {
  it("click chooses one row, Ctrl toggles, and both move anchor and focus", () => {
    let s = clickRow(emptySelection, "b", 1, { toggle: false });
    s = clickRow(s, "d", 3, { toggle: true });
    expect(chosen(s, rows)).toEqual(["b", "d"]);
    s = clickRow(s, "b", 1, { toggle: true });
    expect(chosen(s, rows)).toEqual(["d"]);
    expect([s.anchor, s.anchorIndex, s.focus]).toEqual(["b", 1, "b"]);
    s = clickRow(s, "e", 4, { toggle: false });
    expect(chosen(s, rows)).toEqual(["e"]);
  });

  it("a Shift range runs from the anchor, replacing or (with Ctrl) adding, and keeps the anchor", () => {
    const start = clickRow(clickRow(emptySelection, "e", 4, { toggle: false }), "a", 0, { toggle: true });
    expect(rangeBounds(start, 2)).toEqual([0, 2]);
    const replaced = selectRange(start, ["a", "b", "c"], "c", 2, false);
    expect(chosen(replaced, rows)).toEqual(["a", "b", "c"]);
    expect([replaced.anchor, replaced.focus, replaced.focusIndex]).toEqual(["a", "c", 2]);
    const added = selectRange(start, ["a", "b", "c"], "c", 2, true);
    expect(chosen(added, rows)).toEqual(["a", "b", "c", "e"]);
    // Without an anchor the range is the row itself.
    expect(rangeBounds(emptySelection, 5)).toEqual([5, 5]);
    expect(rangeBounds(clickRow(emptySelection, "f", 5, { toggle: false }), 2)).toEqual([2, 5]);
  });

  it("Ctrl+A covers rows never fetched, and a toggle takes one out", () => {
    let s = selectAll(clickRow(emptySelection, "c", 2, { toggle: false }));
    expect(isSelected(s, "never-fetched")).toBe(true);
    expect(selectionSize(s, 100000)).toBe(100000);
    s = clickRow(s, "b", 1, { toggle: true });
    expect(isSelected(s, "b")).toBe(false);
    expect(selectionSize(s, 100000)).toBe(99999);
  });

  it("acting on an all-selection fetches every name, less those taken out", async () => {
    const s = clickRow(selectAll(emptySelection), "b", 1, { toggle: true });
    let fetched = 0;
    const names = await resolveSelection(s, async () => {
      fetched++;
      return rows;
    });
    expect(names).toEqual(["a", "c", "d", "e", "f"]);
    expect(fetched).toBe(1);
    expect(await resolveSelection(clickRow(emptySelection, "d", 3, { toggle: false }), async () => rows.slice(0, 0))).toEqual(["d"]);
  });

  it.each([
    ["replace", ["x"], ["c", "d"]],
    ["add", ["a", "x"], ["a", "c", "d", "x"]],
    ["toggle", ["a", "c"], ["a", "d"]],
  ] as const)("a rectangle in %s mode", (mode, before, want) => {
    const start: Selection = { ...emptySelection, names: new Set(before) };
    expect(chosen(rectSelection(start, ["c", "d"], mode), [...rows, "x"])).toEqual(want);
  });

  it("re-finds anchor and focus by name after rows moved, keeping the old rows for names not fetched", () => {
    const s = selectRange(clickRow(emptySelection, "c", 2, { toggle: false }), ["c", "d"], "d", 3, false);
    const at = new Map([
      ["c", 7],
      ["d", 8],
    ]);
    const moved = refind(s, (n) => at.get(n) ?? -1);
    expect([moved.anchorIndex, moved.focusIndex]).toEqual([7, 8]);
    expect(chosen(moved, rows)).toEqual(["c", "d"]);
    const unknown = refind(s, () => -1);
    expect(unknown).toBe(s);
  });

  it("moves the focus within the listing", () => {
    expect(movedFocus(emptySelection, 1, 5)).toBe(0);
    expect(movedFocus(emptySelection, -1, 5)).toBe(4);
    const atEnd = clickRow(emptySelection, "e", 4, { toggle: false });
    expect(movedFocus(atEnd, 1, 5)).toBe(4);
    expect(movedFocus(atEnd, -1, 5)).toBe(3);
    expect(movedFocus(atEnd, 1, 0)).toBe(-1);
  });
});

describe("type-ahead", () => {
  it("adds keys typed within a second, starts again after it, and cycles on one repeated letter", () => {
    const first = typeAhead(null, "r", 1000, 4);
    expect([first.prefix, first.from]).toEqual(["r", 5]);
    const second = typeAhead(first.state, "e", 1500, 9);
    expect([second.prefix, second.from]).toEqual(["re", 9]);
    const late = typeAhead(second.state, "x", 2600, 9);
    expect([late.prefix, late.from]).toEqual(["x", 10]);
    const again = typeAhead(typeAhead(null, "s", 0, 2).state, "s", 300, 6);
    expect([again.prefix, again.from]).toEqual(["s", 7]);
    expect(again.state.text).toBe("ss");
  });
});
