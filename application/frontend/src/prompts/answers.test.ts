import { describe, expect, it } from "vitest";
import type { PromptRequest } from "../bridge/generated";
import { confirmMatches, fileExistsAnswer, passwordAnswer, readPromptRequest, withPrompt, withoutPrompt } from "./answers";

describe("prompt answers", () => {
  it.each([
    ["password", "hunter2", { values: ["hunter2"], choice: "", always: false }],
    ["keypaste", "\n-----BEGIN OPENSSH PRIVATE KEY-----\n", { values: ["\n-----BEGIN OPENSSH PRIVATE KEY-----\n"], choice: "keypaste", always: false }],
    ["keyfile", "~/.ssh/id_ed25519", { values: ["~/.ssh/id_ed25519"], choice: "keyfile", always: false }],
  ] as const)("answers the password question by %s, passing the value unchanged", (mode, value, expected) => {
    expect(passwordAnswer(mode, value)).toEqual(expected);
  });

  it.each([
    ["example.org", "example.org", true],
    ["EXAMPLE.org", "example.org", true],
    ["  example.org ", "example.org", true],
    ["example.or", "example.org", false],
    ["", "example.org", false],
    ["[::1]:2222", "[::1]:2222", true],
    ["anything", undefined, true],
  ])("typed %j against confirm %j unlocks the choices: %s", (typed, confirm, ok) => {
    expect(confirmMatches(typed, confirm)).toBe(ok);
  });

  it("gives the new name only with rename, and keeps the always flag", () => {
    expect(fileExistsAnswer("rename", "b.txt", true)).toEqual({ values: ["b.txt"], choice: "rename", always: true });
    expect(fileExistsAnswer("overwrite", "b.txt", false)).toEqual({ values: [], choice: "overwrite", always: false });
  });
});

describe("open prompts", () => {
  const req = (id: string, title = "Password"): PromptRequest => ({ id, sessionId: "s", kind: "password", target: "u@h", title });

  it("keeps them in arrival order, replaces a repeated id in place, and drops closed ones", () => {
    let open = withPrompt([], req("a"));
    open = withPrompt(open, req("b"));
    open = withPrompt(open, req("a", "Again"));
    expect(open.map((p) => `${p.id}:${p.title}`)).toEqual(["a:Again", "b:Password"]);
    expect(withoutPrompt(open, "a").map((p) => p.id)).toEqual(["b"]);
    expect(withoutPrompt(open, "zzz")).toBe(open);
  });

  it.each([
    ["null", null],
    ["a string", "prompt"],
    ["no id", { kind: "password" }],
    ["an empty id", { id: "", kind: "password" }],
    ["a kind that is not text", { id: "a", kind: 3 }],
    ["a kind the program does not send", { id: "a", kind: "telepathy" }],
  ])("drops a request payload that is %s", (_name, payload) => {
    expect(readPromptRequest(payload)).toBeNull();
  });

  it("fills missing texts and drops malformed fields of a request", () => {
    const read = readPromptRequest({ id: "a", kind: "kbdint", fields: [{ label: "Code", secret: false }, null, { secret: true }] });
    expect(read).toMatchObject({ id: "a", kind: "kbdint", sessionId: "", target: "", title: "" });
    expect(read?.fields).toEqual([{ label: "Code", secret: false }]);
  });
});
