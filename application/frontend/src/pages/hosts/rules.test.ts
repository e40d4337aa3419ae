import { describe, expect, it } from "vitest";
import { FolderTree } from "./folders";
import { folder, host, identity, session } from "./fixture";
import {
  addressText,
  hostCounts,
  hostStatuses,
  hostUser,
  lastConnectedText,
  listHosts,
  matchesSearch,
  noFilters,
  osName,
  signInLabel,
  sortHosts,
  type Filters,
} from "./rules";

const identities = new Map([["id1", identity("id1", "deploy", "Deploy user")]]);

describe("a host's user, address and search", () => {
  it.each([
    [host("a", { user: "root" }), "root@a.example"],
    [host("b", { auth: "identity", identityId: "id1" }), "deploy@b.example"],
    [host("c", { auth: "identity", identityId: "gone" }), "?@c.example"],
    [host("d", { port: 2222 }), "?@d.example:2222"],
    // Its own user wins over the identity's.
    [host("e", { user: "me", auth: "identity", identityId: "id1" }), "me@e.example"],
  ])("%# shows as %s", (profile, text) => {
    expect(addressText(profile, hostUser(profile, identities))).toBe(text);
  });

  it.each([
    ["Prod", host("x", { name: "Prod DB" }), true],
    ["prod db", host("x", { name: "PROD DB" }), true],
    ["EXAMPLE", host("x"), true],
    ["root@x", host("x", { user: "Root" }), true],
    // A user name and "@" finds hosts whose user comes from an identity.
    ["deploy@", host("y", { auth: "identity", identityId: "id1" }), true],
    ["  prod  ", host("x", { name: "prod" }), true],
    ["staging", host("x", { name: "Prod DB" }), false],
  ])("the search %j finds %o: %s", (text, profile, found) => {
    expect(matchesSearch(profile, hostUser(profile, identities), text)).toBe(found);
  });
});

describe("status and order", () => {
  it("takes the best-ranked session of each host", () => {
    const statuses = hostStatuses([
      session("s1", "a", "failed"),
      session("s2", "a", "connected"),
      session("s3", "a", "connecting"),
      session("s4", "b", "disconnected"),
      session("s5", "b", "lost"),
      session("s6", "c", "authenticating"),
      { id: "s7", target: "", state: "connected", latencyMs: 0 }, // a typed address: no host
    ]);
    expect(Object.fromEntries(statuses)).toEqual({ a: "connected", b: "lost", c: "authenticating" });
  });

  it("sorts by status: connected, live, other states, no session; equal ranks by name", () => {
    const statuses = new Map([
      ["failed", "failed"],
      ["conn2", "connected"],
      ["conn1", "connected"],
      ["busy", "connecting"],
      ["off", "disconnected"],
    ]);
    const hosts = ["none", "failed", "off", "busy", "conn2", "conn1"].map((id) => host(id));
    expect(sortHosts(hosts, "status", statuses).map((h) => h.id)).toEqual(["conn1", "conn2", "busy", "failed", "off", "none"]);
  });

  it("sorts names naturally, ignoring case and accents, and addresses by host and port then name", () => {
    const names = ["web10", "Web2", "émile", "alpha", "web1"].map((n) => host(n, { name: n }));
    expect(sortHosts(names, "name", new Map()).map((h) => h.name)).toEqual(["alpha", "émile", "web1", "Web2", "web10"]);
    const addresses = [
      host("b", { host: "h", port: 2222 }),
      host("a", { host: "h", port: 2222 }),
      host("c", { host: "h", port: 22 }),
      host("d", { host: "g", port: 80 }),
    ];
    expect(sortHosts(addresses, "address", new Map()).map((h) => h.id)).toEqual(["d", "c", "a", "b"]);
  });
});

describe("what the page lists", () => {
  const folders = [folder("prod", undefined, { name: "Production" }), folder("web", "prod", { name: "Web" }), folder("a", "b"), folder("b", "a")];
  const tree = new FolderTree(folders);
  const profiles = [
    host("top", { name: "Top", os: "debian" }),
    host("db", { name: "Prod DB", folderId: "prod", os: "ubuntu" }),
    host("w1", { name: "web-1", folderId: "web", os: "ubuntu" }),
    host("looped", { name: "Looped", folderId: "a" }),
    host("lost", { name: "Lost", folderId: "deleted" }),
    host("elsewhere", { name: "Prod Other", vaultId: "v2" }),
  ];
  const statuses = new Map([["w1", "connected"]]);
  const list = (folderId: string, filters: Partial<Filters>) =>
    listHosts({ profiles, tree, vaultId: "v1", folderId, filters: { ...noFilters, ...filters }, sort: "name", statuses, identities });

  it.each<[string, string, Partial<Filters>, string[], string[], string[]]>([
    // name, folder, filters, folders listed, hosts listed, their paths
    ["the top level", "", {}, ["a", "b", "prod"], ["Lost", "Top"], ["", ""]],
    ["a folder", "prod", {}, ["web"], ["Prod DB"], [""]],
    ["a search over the vault", "", { search: "PROD" }, ["prod"], ["Prod DB"], ["Production"]],
    ["a search in a folder", "prod", { search: "web" }, ["web"], ["web-1"], ["Web"]],
    ["an OS chip", "", { os: new Set(["ubuntu"]) }, [], ["Prod DB", "web-1"], ["Production", "Production / Web"]],
    ["an OS chip that no host has any more", "", { os: new Set(["arch"]) }, ["a", "b", "prod"], ["Lost", "Top"], ["", ""]],
    ["connected only", "", { connectedOnly: true }, [], ["web-1"], ["Production / Web"]],
    ["search and a chip: no folders", "", { search: "prod", os: new Set(["ubuntu"]) }, [], ["Prod DB"], ["Production"]],
    ["a folder in a loop, at the top", "a", {}, [], ["Looped"], [""]],
  ])("lists %s", (_name, folderId, filters, folderIds, hostNames, paths) => {
    const listing = list(folderId, filters);
    expect(listing.folders.map((f) => f.id)).toEqual(folderIds);
    expect(listing.hosts.map((h) => h.profile.name)).toEqual(hostNames);
    expect(listing.hosts.map((h) => h.path)).toEqual(paths);
  });

  it("counts hosts through every level, only the accepted ones", () => {
    expect(Object.fromEntries(hostCounts(profiles, tree, "v1"))).toEqual({ "": 5, prod: 2, web: 1, a: 1 });
    expect(Object.fromEntries(hostCounts(profiles, tree, "v1", (p) => p.os === "ubuntu"))).toEqual({ "": 2, prod: 2, web: 1 });
  });
});

describe("labels", () => {
  it.each([
    ["ubuntu", "Ubuntu"],
    ["opensuse-leap", "openSUSE Leap"],
    ["pop", "Pop!_OS"],
    ["macos", "macOS"],
    ["haiku", "Haiku"],
  ])("the OS %s shows as %s", (os, name) => {
    expect(osName(os)).toBe(name);
  });

  const now = new Date(2026, 5, 15, 18, 30);
  it.each([
    [new Date(2026, 5, 15, 9, 5), "Today, 09:05"],
    [new Date(2026, 5, 14, 23, 59), "Yesterday"],
    [new Date(2026, 2, 3, 12, 0), "3 Mar"],
    [new Date(2024, 11, 31, 12, 0), "31 Dec 2024"],
  ])("a connection at %s reads %s", (at, text) => {
    expect(lastConnectedText(at.getTime(), now)).toBe(text);
  });

  const keys = new Map([["k1", { name: "Laptop key" }]]);
  it.each([
    [host("a"), true, "Password"],
    [host("b", { auth: "identity", identityId: "id1" }), true, "Deploy user"],
    [host("c", { auth: "identity", identityId: "gone" }), true, "Missing identity"],
    [host("d", { auth: "identity", identityId: "gone" }), false, ""],
    [host("e", { auth: "key", keyId: "k1" }), true, "Laptop key"],
    [host("f", { auth: "key", keyId: "gone" }), true, "Missing key"],
    [host("g", { auth: "keyfile", keyPath: "/home/me/.ssh/id_ed25519" }), true, "id_ed25519"],
    [host("h", { auth: "keyfile" }), true, "Missing key file"],
  ])("%# signs in with %s", (profile, loaded, label) => {
    expect(signInLabel(profile, identities, keys, loaded)).toBe(label);
  });
});
