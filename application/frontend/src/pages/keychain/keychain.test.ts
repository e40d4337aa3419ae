import { describe, expect, it } from "vitest";
import type { Identity, Key, Profile } from "../../bridge/generated";
import {
  deleteIdentityMessage,
  deleteKeyMessage,
  filterIdentities,
  filterKeys,
  identityChipCounts,
  keyChipCounts,
  keyUsers,
  shortFingerprint,
  typeLabel,
} from "./keychain";

const key = (id: string, type: string, over: Partial<Key> = {}): Key => ({
  id,
  vaultId: "v",
  name: id,
  type,
  bits: 256,
  fingerprint: `SHA256:${id.toUpperCase()}Fp`,
  publicKey: `${type} AAAA`,
  generated: false,
  added: 0,
  ...over,
});
const ident = (id: string, over: Partial<Identity> = {}): Identity => ({
  id,
  vaultId: "v",
  name: id,
  username: "deploy",
  hasPassword: false,
  ...over,
});
const host = (id: string, over: Partial<Profile>): Profile => ({
  id,
  vaultId: "v",
  name: id,
  host: `${id}.example.com`,
  port: 22,
  user: "root",
  auth: "password",
  ...over,
});

const work = key("work", "ssh-ed25519");
const old = key("legacy", "ssh-rsa", { bits: 4096, comment: "Laptop 2019" });
const ec = key("ec", "ecdsa-sha2-nistp256");
const admin = ident("Admin", { keyId: "work", hasPassword: true });
const ci = ident("CI", { keyId: "work", username: "builder" });
const ops = ident("Ops", { hasPassword: true });
const bare = ident("Bare");
const prod = host("Prod DB", { auth: "identity", identityId: "CI" });
const web = host("web", { auth: "key", keyId: "legacy" });
const cache = host("cache", { auth: "key", keyId: "legacy" });
const identities = [admin, ci, ops, bare];
const keys = [work, old, ec];
const hosts = [prod, web, cache];

describe("identities", () => {
  it("counts an identity without key or password under All only", () => {
    expect(identityChipCounts(identities)).toEqual({ all: 4, key: 1, password: 1, both: 1 });
  });

  it.each([
    ["all", "", ["Admin", "CI", "Ops", "Bare"]],
    ["both", "", ["Admin"]],
    ["key", "", ["CI"]],
    ["password", "", ["Ops"]],
    ["all", "BUILDER", ["CI"]], // user name, either case
    ["all", "WoRk", ["Admin", "CI"]], // the linked key's name
    ["all", "prod", ["CI"]], // used by the host "Prod DB"
    ["all", "prod db.example", ["CI"]], // and its host name
    ["key", "admin", []],
  ] as const)("chip %s, search %j", (chip, search, names) => {
    expect(filterIdentities(identities, chip, search, keys, hosts).map((i) => i.name)).toEqual(names);
  });

  it.each([
    [0, false, "Its username and password are removed from Shellwick. Its key stays in the keychain. The deletion reaches your other devices."],
    [1, false, "1 host uses this identity and won't connect until edited to use another. Its key stays in the keychain. The deletion reaches your other devices."],
    [2, true, "2 hosts use this identity and won't connect until edited to use another. Its key stays in the keychain. The deletion reaches your other devices and every member of this shared vault."],
  ])("deleting one used by %i hosts (shared %s)", (n, shared, message) => {
    expect(deleteIdentityMessage(n, shared)).toBe(message);
  });
});

describe("keys", () => {
  it.each([
    ["ssh-ed25519", "ED25519"],
    ["ssh-rsa", "RSA"],
    ["ecdsa-sha2-nistp384", "ECDSA"],
    ["ssh-dss", "DSS"],
    ["sk-ssh-ed25519@openssh.com", "SK-SSH-ED25519@OPENSSH.COM"],
  ])("%s is labelled %s", (type, label) => {
    expect(typeLabel(type)).toBe(label);
  });

  it("counts keys per type", () => {
    expect(keyChipCounts(keys)).toEqual({ all: 3, ED25519: 1, RSA: 1, ECDSA: 1 });
  });

  it.each([
    ["all", "", ["work", "legacy", "ec"]],
    ["RSA", "", ["legacy"]],
    ["all", "sha256:legacyfp", ["legacy"]], // a pasted fingerprint in another case
    ["all", "laptop", ["legacy"]], // comment
    ["all", "ci", ["work"]], // used by the identity CI
    ["all", "cache.example", ["legacy"]], // used by a host directly
    ["all", "prod", ["work"]], // a host that uses it through an identity
    ["ECDSA", "work", []],
  ] as const)("chip %s, search %j", (chip, search, names) => {
    expect(filterKeys(keys, chip, search, identities, hosts).map((k) => k.name)).toEqual(names);
  });

  it("shortens a fingerprint to its ends", () => {
    expect(shortFingerprint("SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG")).toBe("SHA256:abcdefghij…DEFG");
    expect(shortFingerprint("SHA256:short")).toBe("SHA256:short");
  });

  it.each([
    [
      "one identity and two hosts: a sentence each, then the export advice",
      key("k", "ssh-ed25519"),
      [ident("Admin", { keyId: "k" })],
      [host("web", { auth: "key", keyId: "k" }), host("db", { auth: "key", keyId: "k" })],
      "Admin signs in with this key and will be left without one. Hosts web, db use this key and need a new key. Export it first if it exists nowhere else.",
    ],
    [
      "two identities and one host",
      key("k", "ssh-ed25519"),
      [ident("A", { keyId: "k" }), ident("B", { keyId: "k" })],
      [host("web", { auth: "key", keyId: "k" })],
      "A, B sign in with this key and will be left without one. Host web uses this key and need a new key. Export it first if it exists nowhere else.",
    ],
    [
      "unused and generated here",
      key("k", "ssh-ed25519", { generated: true }),
      [],
      [],
      "This key was generated by Shellwick and exists nowhere else. Export it first if you still need it.",
    ],
    ["unused and imported", key("k", "ssh-rsa"), [], [], "The key is removed from Shellwick. The file you imported it from is not touched."],
  ])("deleting a key: %s", (_name, k, ids, hs, message) => {
    const users = keyUsers(k, ids, hs);
    expect(deleteKeyMessage(k, users, false)).toBe(`${message} The deletion reaches your other devices.`);
  });
});
