import { describe, expect, it } from "vitest";
import { fnv1a, normalizeColour, vaultColour, vaultColours, vaultInitials } from "./vaults";
import { reorderVaults } from "./VaultCard";

describe("vault colours", () => {
  it.each([
    ["", 2166136261],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
  ])("FNV-1a of %j is %d", (text, hash) => {
    expect(fnv1a(text)).toBe(hash);
  });

  it("hashes UTF-16 code units, not bytes", () => {
    // "é" is one code unit (0xE9), so it hashes like the single byte 0xE9.
    expect(fnv1a("é")).toBe(Math.imul(2166136261 ^ 0xe9, 16777619) >>> 0);
  });

  it.each([
    ["scarlet", "scarlet"],
    [" Crimson ", "scarlet"],
    ["steel", "azure"],
    ["berry", "orchid"],
    ["pink", ""],
    ["", ""],
  ])("the stored colour %j is %j", (stored, id) => {
    expect(normalizeColour(stored)).toBe(id);
  });

  it("shows a stored colour, and chooses one by the id for an unknown or empty one", () => {
    expect(vaultColour({ id: "x", colour: "crimson" }).label).toBe("Scarlet");
    const id = "0123456789abcdef01234567";
    const byId = vaultColours[fnv1a(id) % 12]!;
    expect(vaultColour({ id, colour: "pink" })).toBe(byId);
    expect(vaultColour({ id })).toBe(byId);
  });

  it.each([
    ["Personal", "P"],
    ["work servers", "WS"],
    ["  home -- lab  3", "HL"],
    ["ÉCOLE privée", "ÉP"],
    ["---", "?"],
  ])("the avatar of %j reads %j", (name, letters) => {
    expect(vaultInitials(name)).toBe(letters);
  });
});

describe("reordering vaults by dragging", () => {
  it.each([
    ["on the lower half of the next one: one place down", "a", "b", true, ["b", "a", "c", "d"]],
    ["on the upper half of the next one: stays", "a", "b", false, ["a", "b", "c", "d"]],
    ["on the upper half of the first one: to the top", "d", "a", false, ["d", "a", "b", "c"]],
    ["on the lower half of the last one: to the end", "b", "d", true, ["a", "c", "d", "b"]],
    ["on itself: nothing", "c", "c", true, ["a", "b", "c", "d"]],
  ])("%s", (_name, dragged, target, after, order) => {
    expect(reorderVaults(["a", "b", "c", "d"], dragged, target, after)).toEqual(order);
  });
});
