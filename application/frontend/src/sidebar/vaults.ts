// How a vault looks in the sidebar: its colour and its avatar's letters.

export interface VaultColour {
  id: string;
  label: string;
  hex: string;
}

/** The twelve vault colours, in the order that colour choices by hash index into. */
export const vaultColours: readonly VaultColour[] = [
  { id: "scarlet", label: "Scarlet", hex: "#D9484F" },
  { id: "coral", label: "Coral", hex: "#DE6249" },
  { id: "gold", label: "Amber", hex: "#C98A22" },
  { id: "olive", label: "Olive", hex: "#677A32" },
  { id: "green", label: "Green", hex: "#3F9E57" },
  { id: "sage", label: "Sage", hex: "#3F937B" },
  { id: "teal", label: "Teal", hex: "#128282" },
  { id: "azure", label: "Blue", hex: "#2F6FEB" },
  { id: "iris", label: "Iris", hex: "#6266D9" },
  { id: "violet", label: "Violet", hex: "#8F5CD6" },
  { id: "orchid", label: "Orchid", hex: "#B044D4" },
  { id: "rose", label: "Rose", hex: "#D4478C" },
];

/**
 * Colour names a stored vault may hold that are not in the palette, each read
 * as the palette colour nearest to it: such a vault keeps a colour like the
 * one it was given rather than one picked by its id.
 */
const colourAliases: Readonly<Record<string, string>> = {
  rust: "coral",
  clay: "gold",
  bronze: "gold",
  moss: "olive",
  leaf: "green",
  forest: "green",
  jade: "sage",
  lagoon: "teal",
  steel: "azure",
  cobalt: "iris",
  dusk: "violet",
  plum: "orchid",
  lilac: "orchid",
  magenta: "orchid",
  berry: "orchid",
  wine: "rose",
  mauve: "rose",
  raspberry: "rose",
  blush: "rose",
  crimson: "scarlet",
};

/** A stored colour as a palette identifier; empty when it is empty or unknown. */
export function normalizeColour(stored: string | undefined): string {
  const c = (stored ?? "").trim().toLowerCase();
  if (vaultColours.some((v) => v.id === c)) return c;
  return Object.hasOwn(colourAliases, c) ? colourAliases[c]! : "";
}

/** 32-bit FNV-1a over the UTF-16 code units of `text`. */
export function fnv1a(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

/** The colour a vault shows: its stored colour, else one chosen by its id. */
export function vaultColour(vault: { id: string; colour?: string }): VaultColour {
  const id = normalizeColour(vault.colour);
  return vaultColours.find((v) => v.id === id) ?? vaultColours[fnv1a(vault.id) % vaultColours.length]!;
}

/** The colour of a new vault: chosen like an unknown one, from 8 random bytes in hexadecimal. */
export function newVaultColour(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return vaultColours[fnv1a(hex) % vaultColours.length]!.id;
}

/** The avatar's letters: the first letters of the name's first two words, in upper case, or "?". */
export function vaultInitials(name: string): string {
  const words = name.match(/[\p{L}\p{N}]+/gu) ?? [];
  const letters = words
    .slice(0, 2)
    .map((w) => Array.from(w)[0]!)
    .join("")
    .toUpperCase();
  return letters || "?";
}
