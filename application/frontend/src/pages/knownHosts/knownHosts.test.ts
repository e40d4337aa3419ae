import { describe, expect, it } from "vitest";
import type { KnownHostEntry } from "../../bridge/generated";
import { filterEntries, hostLabel, knownHostsTexts } from "./knownHosts";

const entry = (over: Partial<KnownHostEntry>): KnownHostEntry => ({
  hosts: ["web.example.com"],
  hashed: false,
  keyType: "ssh-ed25519",
  fingerprint: "SHA256:AbCdEf0123",
  line: 1,
  ...over,
});

const web = entry({});
const db = entry({ hosts: ["[Db.Example.com]:2222"], fingerprint: "SHA256:zzYY99", line: 2 });
const hashed = entry({ hosts: ["|1|c2FsdA==|aGFzaA=="], hashed: true, fingerprint: "SHA256:hAsHeD", line: 4 });

describe("known hosts", () => {
  it.each([
    ["", [web, db, hashed]],
    ["WEB", [web]], // typed in another case than the name
    ["db.example", [db]], // the name was written with capitals
    ["sha256:abcdef", [web]], // a fingerprint pasted in another case
    ["  zzyy99 ", [db]],
    ["2222", [db]],
    ["nothing", []],
  ])("the filter %j keeps the right entries", (filter, kept) => {
    expect(filterEntries([web, db, hashed], filter)).toEqual(kept);
  });

  it.each([
    [web, "web.example.com", "Remove host key for web.example.com?"],
    [entry({ hosts: ["a", "b"] }), "a, b", "Remove host key for a, b?"],
    [hashed, "hashed entry", "Remove host key for this hashed entry?"],
    [entry({ marker: "revoked" }), "web.example.com @revoked", "Remove host key for web.example.com?"],
  ])("names %j in the list and in the question", (e, label, question) => {
    expect(hostLabel(e)).toBe(label);
    expect(knownHostsTexts.removeTitle(e)).toBe(question);
  });

  it.each([
    [1, "All 1 saved host key are removed."],
    [3, "All 3 saved host keys are removed."],
  ])("clearing %i keys says so", (n, start) => {
    expect(knownHostsTexts.clearMessage(n).startsWith(start)).toBe(true);
  });
});
