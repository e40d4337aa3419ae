// Runs the generator as the build does (a child process with --in/--out) on a
// small API list, then checks that the output behaves and type-checks as a
// page author relies on: calls carry the right names and arguments without
// the context, types reject wrong use, and bad lists stop the build.

import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const generator = fileURLToPath(new URL("./gen-bindings.mjs", import.meta.url));

const fixture = {
  services: [
    {
      name: "FileService",
      operations: [
        {
          name: "List",
          params: [
            { name: "ctx", type: "context" },
            { name: "dir", type: "string" },
            { name: "depth", type: "number" },
          ],
          result: "Entry[]",
        },
        {
          name: "Delete",
          params: [
            { name: "default", type: "string" },
            { name: "options", type: "boolean" },
          ],
          result: "void",
        },
        { name: "Grid", params: [{ name: "rows", type: "number[][]" }], result: "boolean" },
        { name: "Sort", params: [{ name: "by", type: "Order" }, { name: "also", type: "Order[]" }], result: "Order" },
      ],
    },
    {
      name: "PingService",
      operations: [{ name: "Ping", params: [{ name: "ctx", type: "context" }], result: "void" }],
    },
  ],
  types: {
    Entry: [
      { name: "name", type: "string" },
      { name: "size", type: "number" },
      { name: "children", type: "Entry[]" },
      { name: "owner", type: "Owner" },
      { name: "content-type", type: "string" },
      { name: "order", type: "Order", optional: true },
    ],
    Owner: [
      { name: "id", type: "string" },
      { name: "admin", type: "boolean" },
      { name: "note", type: "string", optional: true },
    ],
  },
  enums: {
    Order: ["by-name", "size", ""],
  },
  events: [
    { name: "entry:added", payload: "Entry" },
    { name: "count:changed", payload: "number" },
    { name: "names", payload: "string[]" },
  ],
};

// Stands in for src/bridge/runtime.ts: records what the bindings ask for.
const stubRuntime = `
export interface CallOptions { signal?: { aborted: boolean } }
export const calls: unknown[][] = [];
export const subscriptions: { name: string; handler: (payload: unknown) => void }[] = [];
export let nextResult: unknown = null;
export function setNextResult(value: unknown): void { nextResult = value; }
export function bridgeCall(svc: string, method: string, args: readonly unknown[], options?: CallOptions): Promise<unknown> {
  calls.push([svc, method, args, options]);
  return Promise.resolve(nextResult);
}
export function bridgeOn(name: string, handler: (payload: unknown) => void): () => void {
  subscriptions.push({ name, handler });
  return () => {};
}
`;

function runGenerator(api: unknown, dir: string) {
  const input = join(dir, "api.json");
  const output = join(dir, "generated.ts");
  writeFileSync(input, JSON.stringify(api));
  const result = spawnSync(process.execPath, [generator, "--in", input, "--out", output], { encoding: "utf8" });
  return { status: result.status, stderr: result.stderr, output };
}

let dir: string;

beforeAll(() => {
  // Inside the project: the test runner only loads source files from there.
  dir = mkdtempSync(fileURLToPath(new URL("../.gen-bindings-test-", import.meta.url)));
  writeFileSync(join(dir, "runtime.ts"), stubRuntime);
  const { status, stderr } = runGenerator(fixture, dir);
  expect(stderr).toBe("");
  expect(status).toBe(0);
});

afterAll(() => {
  rmSync(dir, { recursive: true, force: true });
});

describe("generated bindings", () => {
  it("call the bridge with service, operation and arguments, leaving out the context", async () => {
    type Stub = {
      calls: unknown[][];
      subscriptions: { name: string; handler: (payload: unknown) => void }[];
      setNextResult(value: unknown): void;
    };
    const runtime = (await import(/* @vite-ignore */ join(dir, "runtime.ts"))) as Stub;
    const bindings = (await import(/* @vite-ignore */ join(dir, "generated.ts"))) as Record<string, any>;
    const options = { signal: { aborted: false } };

    runtime.setNextResult([{ name: "a" }]);
    await expect(bindings.FileService.List("/srv", 2, options)).resolves.toEqual([{ name: "a" }]);
    runtime.setNextResult(null);
    await expect(bindings.FileService.Delete("x", true)).resolves.toBeUndefined();
    await bindings.FileService.Grid([[1, 2], [3]]);
    expect(bindings.OrderValues).toEqual(["by-name", "size", ""]);
    await expect(bindings.PingService.Ping()).resolves.toBeUndefined();

    expect(runtime.calls).toEqual([
      ["FileService", "List", ["/srv", 2], options],
      ["FileService", "Delete", ["x", true], undefined],
      ["FileService", "Grid", [[[1, 2], [3]]], undefined],
      ["PingService", "Ping", [], undefined],
    ]);

    const seen: unknown[] = [];
    bindings.on("count:changed", (n: number) => seen.push(n));
    expect(runtime.subscriptions.map((s) => s.name)).toEqual(["count:changed"]);
    runtime.subscriptions[0]!.handler(7);
    expect(seen).toEqual([7]);
  });

  it("type-check right use and reject wrong use", () => {
    const usage = join(dir, "usage.ts");
    writeFileSync(
      usage,
      `
import { FileService, OrderValues, PingService, on, type Entry, type EventPayloads, type Order, type Owner } from "./generated";

export async function rightUse(): Promise<void> {
  const entries: Entry[] = await FileService.List("/", 1);
  const first = entries[0];
  if (first) {
    const owner: { id: string; admin: boolean; note?: string } = first.owner;
    const note: string | undefined = first.owner.note;
    void note;
    const kind: string = first["content-type"];
    const nested: Entry[] = first.children;
    void owner; void kind; void nested;
  }
  const nothing: void = await FileService.Delete("name", false, { signal: { aborted: false } });
  const flag: boolean = await FileService.Grid([[1], []]);
  await PingService.Ping();
  on("entry:added", (entry) => { const size: number = entry.size; void size; });
  on("names", (names) => { const n: string[] = names; void n; });
  const count: EventPayloads["count:changed"] = 3;
  const withoutNote: Owner = { id: "u", admin: false };
  const order: Order = await FileService.Sort("by-name", ["size", ""]);
  const fromEntry: Order | undefined = entries[0]?.order;
  const values: readonly Order[] = OrderValues;
  void nothing; void flag; void count; void withoutNote; void order; void fromEntry; void values;
}

export async function wrongUse(): Promise<void> {
  // @ts-expect-error the context is not the page's to pass
  await FileService.List({}, "/", 1);
  // @ts-expect-error a missing argument
  await FileService.List("/");
  // @ts-expect-error a number where the list wants a string
  await FileService.List(1, 1);
  // @ts-expect-error the result is a list of entries, not a number
  const n: number = await FileService.List("/", 1);
  // @ts-expect-error a void operation has no value
  const s: string = await FileService.Delete("x", true);
  // @ts-expect-error a flat list where a list of lists is wanted
  await FileService.Grid([1, 2]);
  // @ts-expect-error an unknown operation
  await FileService.Rename("a", "b");
  // @ts-expect-error an unknown event
  on("entry:removed", () => {});
  // @ts-expect-error the payload is a number
  on("count:changed", (payload: string) => void payload);
  // @ts-expect-error a record needs all its fields
  const partial: Entry = { name: "x", size: 1, children: [], "content-type": "t" };
  // @ts-expect-error an optional field still has its type
  const badNote: Owner = { id: "u", admin: false, note: 3 };
  // @ts-expect-error a string the enum does not list
  await FileService.Sort("by-date", []);
  // @ts-expect-error an enum's result is not any string's place to fill
  const anyText: "by-name" = await FileService.Sort("size", []);
  void n; void s; void partial; void badNote; void anyText;
}
`,
    );
    const program = ts.createProgram([usage], {
      strict: true,
      noEmit: true,
      target: ts.ScriptTarget.ES2022,
      module: ts.ModuleKind.ESNext,
      moduleResolution: ts.ModuleResolutionKind.Bundler,
      allowImportingTsExtensions: false,
      lib: ["lib.es2022.d.ts"],
      types: [],
    });
    const problems = ts.getPreEmitDiagnostics(program).map((d) => {
      const where = d.file && d.start !== undefined ? d.file.getLineAndCharacterOfPosition(d.start) : undefined;
      return `${d.file?.fileName ?? ""}:${where ? where.line + 1 : "?"}: ${ts.flattenDiagnosticMessageText(d.messageText, "\n")}`;
    });
    expect(problems).toEqual([]);
  }, 60_000);
});

describe("generator errors", () => {
  const withOperation = (op: unknown) => ({ services: [{ name: "S", operations: [op] }], types: {}, events: [] });

  it.each([
    ["a misspelt parameter type", withOperation({ name: "M", params: [{ name: "a", type: "strnig" }], result: "void" }), /S\.M\.params\[0\].*unknown type "strnig"/],
    ["an unknown result record", withOperation({ name: "M", params: [], result: "Missing" }), /S\.M\.result.*unknown type "Missing"/],
    ["void as a parameter", withOperation({ name: "M", params: [{ name: "a", type: "void" }], result: "void" }), /unknown type "void"/],
    ["a context field in a record", { services: [], types: { R: [{ name: "c", type: "context" }] }, events: [] }, /types\.R\.c.*unknown type "context"/],
    ["an unknown event payload", { services: [], types: {}, events: [{ name: "e", payload: "Nope[]" }] }, /events\.e\.payload.*"Nope"/],
    ["an operation listed twice", { services: [{ name: "S", operations: [{ name: "M", params: [] }, { name: "M", params: [] }] }] }, /"M" appears twice/],
    ["a service named like a record", { services: [{ name: "R", operations: [] }], types: { R: [] } }, /clashes/],
    ["a service name that is no identifier", { services: [{ name: "my-service", operations: [] }] }, /not a valid identifier/],
    ["an optional flag that is not a boolean", { services: [], types: { R: [{ name: "a", type: "string", optional: "yes" }] }, events: [] }, /types\.R\.a\.optional.*true or false/],
    ["operations that are not a list", { services: [{ name: "S", operations: {} }] }, /expected a list/],
    ["an enum without values", { enums: { E: [] } }, /enums\.E.*at least one value/],
    ["an enum value that is not text", { enums: { E: ["a", 2] } }, /enums\.E\[1\].*expected a string/],
    ["an enum value listed twice", { enums: { E: ["a", "a"] } }, /enums\.E.*"a" appears twice/],
    ["an enum named like a record", { enums: { R: ["a"] }, types: { R: [] } }, /enums\.R.*clashes/],
    ["an enum whose value list is named like a record", { enums: { E: ["a"] }, types: { EValues: [] } }, /enums\.E.*"EValues" clashes/],
    ["an unknown enum in a field", { types: { R: [{ name: "a", type: "Missing" }] }, enums: { E: ["a"] } }, /types\.R\.a.*unknown type "Missing"/],
  ])("stops on %s, naming the place, and writes nothing", (_name, api, message) => {
    const caseDir = mkdtempSync(join(tmpdir(), "gen-bindings-bad-"));
    try {
      const { status, stderr, output } = runGenerator(api, caseDir);
      expect(status).toBe(1);
      expect(stderr).toMatch(message);
      expect(existsSync(output)).toBe(false);
    } finally {
      rmSync(caseDir, { recursive: true, force: true });
    }
  });

  it("does not rewrite an up-to-date output, so watchers stay quiet", () => {
    const output = join(dir, "generated.ts");
    const before = readFileSync(output, "utf8");
    const past = new Date("2020-01-01T00:00:00Z");
    utimesSync(output, past, past);
    const { status } = runGenerator(fixture, dir);
    expect(status).toBe(0);
    expect(statSync(output).mtimeMs).toBe(past.getTime());
    expect(readFileSync(output, "utf8")).toBe(before);
  });
});
