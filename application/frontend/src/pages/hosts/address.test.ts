import { describe, expect, it } from "vitest";
import type { Key } from "../../bridge/generated";
import { checkLine, parseAddress, resolveDraft, type HostDraft } from "./address";
import { identity } from "./fixture";

describe("the address field", () => {
  it.each([
    ["alice@db.example", { user: "alice", host: "db.example", port: null }],
    ["db.example:2222", { user: "", host: "db.example", port: 2222 }],
    ["alice@[2001:db8::1]:2200", { user: "alice", host: "2001:db8::1", port: 2200 }],
    ["[2001:db8::1]:22", { user: "", host: "2001:db8::1", port: 22 }],
    ["  db.example  ", { user: "", host: "db.example", port: null }],
    // Without a user or a port the whole text is the host.
    ["2001:db8::1", { user: "", host: "2001:db8::1", port: null }],
    ["my host", { user: "", host: "my host", port: null }],
    ["a@b@c", { user: "", host: "a@b@c", port: null }],
  ])("reads %j", (text, parsed) => {
    expect(parseAddress(text)).toEqual(parsed);
  });
});

describe("the check line", () => {
  const identities = new Map([
    ["id1", identity("id1", "deploy", "Deploy")],
    ["nouser", identity("nouser", "", "Key only")],
  ]);
  const keys = new Map<string, Key>([["k1", { id: "k1", vaultId: "v1", name: "k", type: "ed25519", bits: 256, fingerprint: "SHA256:x", publicKey: "", generated: true, added: 0 }]]);
  const base: HostDraft = { address: "", port: "", user: "", auth: "password", identityId: "", keyId: "", keyPath: "" };

  it.each<[string, Partial<HostDraft>, string, boolean]>([
    ["a user and host", { address: "alice@db" }, "Connects as alice to db on port 22", true],
    ["a host alone", { address: "db" }, "Add a username: user@host or the Username field", false],
    ["a host and the Username field", { address: "db", user: "bob", port: "2200" }, "Connects as bob to db on port 2200", true],
    ["the address's port over the field", { address: "db:2222", user: "bob", port: "22" }, "Connects as bob to db on port 2222", true],
    ["a space in the host", { address: "my db", user: "bob" }, "The address can't contain spaces or slashes", false],
    ["a slash in the host", { address: "db/1", user: "bob" }, "The address can't contain spaces or slashes", false],
    ["no method", { address: "alice@db", auth: "" }, "Choose how to sign in", false],
    ["the identity's user", { address: "db", auth: "identity", identityId: "id1" }, "Connects as deploy (from Deploy) to db on port 22", true],
    ["an identity without a user", { address: "db", auth: "identity", identityId: "nouser" }, "Add a username: user@host or the Username field, or pick an identity", false],
    ["no identity chosen", { address: "alice@db", auth: "identity" }, "Pick an identity from the Keychain.", false],
    ["no key chosen", { address: "alice@db", auth: "key", keyId: "gone" }, "Pick an SSH key from the Keychain.", false],
    ["a key", { address: "alice@db", auth: "key", keyId: "k1" }, "Connects as alice to db on port 22", true],
    ["no key file", { address: "alice@db", auth: "keyfile", keyPath: "  " }, "Choose a key file.", false],
  ])("%s: %s", (_name, draft, text, ok) => {
    expect(checkLine({ ...base, ...draft }, identities, keys)).toEqual({ text, ok });
  });

  it("saves an address without a port with port 22 and the address's user", () => {
    expect(resolveDraft({ ...base, address: "alice@db" }, identities)).toMatchObject({ host: "db", port: 22, user: "alice" });
  });
});
