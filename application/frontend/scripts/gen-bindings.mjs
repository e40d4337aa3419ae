#!/usr/bin/env node
// Generates the page's typed bridge bindings (src/bridge/generated.ts) from
// the list of services, record types, string enumerations and events in
// application/api/bridge-api.json.
//
// "enums" maps a name to the list of strings a field of that type may hold;
// it becomes a union of string literals and a list of the values, so the page
// can narrow text read from elsewhere. A field or parameter names the enum
// as its type, like a record.
//
//   node scripts/gen-bindings.mjs [--in FILE] [--out FILE]
//
// Plain Node without dependencies, so it runs before anything is built. Any
// type the generator does not understand stops it with an error naming the
// place, so a new kind of type is added here rather than silently typed wrong.

import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, relative, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const defaultIn = resolve(here, "../../api/bridge-api.json");
const defaultOut = resolve(here, "../src/bridge/generated.ts");

const primitives = new Set(["string", "number", "boolean"]);

// Words that cannot name a parameter in strict-mode TypeScript.
const reservedWords = new Set(
  ("break case catch class const continue debugger default delete do else enum export extends " +
    "false finally for function if import in instanceof new null return super switch this throw " +
    "true try typeof var void while with implements interface let package private protected " +
    "public static yield await arguments eval")
    .split(" "),
);

// Names the generated module defines itself; a record or service must not take them.
const ownNames = new Set(["EventPayloads", "EventName", "on", "bridgeCall", "bridgeOn", "CallOptions"]);

const identifierPattern = /^[A-Za-z_$][A-Za-z0-9_$]*$/;

class ApiError extends Error {}

function fail(where, what) {
  throw new ApiError(`${where}: ${what}`);
}

function requireString(value, where) {
  if (typeof value !== "string" || value === "") fail(where, "expected a non-empty string");
  return value;
}

function requireArray(value, where) {
  if (!Array.isArray(value)) fail(where, "expected a list");
  return value;
}

function requireIdentifier(value, where) {
  requireString(value, where);
  if (!identifierPattern.test(value)) fail(where, `"${value}" is not a valid identifier`);
  return value;
}

function checkUnique(names, where) {
  const seen = new Set();
  for (const name of names) {
    if (seen.has(name)) fail(where, `"${name}" appears twice`);
    seen.add(name);
  }
}

/** A property name as TypeScript source: bare when possible, quoted otherwise. */
function propertyName(name) {
  return identifierPattern.test(name) ? name : JSON.stringify(name);
}

/** A parameter name that is a legal identifier and not a reserved word. */
function parameterName(name, where) {
  const base = name.replace(/[^A-Za-z0-9_$]/g, "_").replace(/^(?=[0-9])/, "_");
  if (base === "") fail(where, "empty parameter name");
  return reservedWords.has(base) ? `${base}_` : base;
}

/** The union of string literals for one enum's values. */
function enumToTs(values, where) {
  requireArray(values, where);
  if (values.length === 0) fail(where, "an enum needs at least one value");
  for (const [i, value] of values.entries()) {
    if (typeof value !== "string") fail(`${where}[${i}]`, "expected a string");
  }
  checkUnique(values, where);
  return values.map((v) => JSON.stringify(v)).join(" | ");
}

/**
 * Turns a type string of the API list into TypeScript.
 * `allowed` holds the extra words valid at this place ("void" for results).
 */
function typeToTs(type, typeNames, where, allowed = new Set()) {
  if (typeof type !== "string" || type.trim() === "") fail(where, "missing type");
  if (allowed.has(type)) return type;
  if (type.endsWith("[]")) {
    const element = typeToTs(type.slice(0, -2), typeNames, where);
    return `${element}[]`;
  }
  if (primitives.has(type)) return type;
  if (typeNames.has(type)) return type;
  return fail(where, `unknown type "${type}"`);
}

/** Returns the TypeScript source for the given parsed API list. */
export function generate(api, sourceLabel = "bridge-api.json") {
  if (api === null || typeof api !== "object" || Array.isArray(api)) fail("api", "expected an object");
  const types = api.types ?? {};
  if (types === null || typeof types !== "object" || Array.isArray(types)) fail("types", "expected an object");
  const enums = api.enums ?? {};
  if (enums === null || typeof enums !== "object" || Array.isArray(enums)) fail("enums", "expected an object");
  const services = requireArray(api.services ?? [], "services");
  const events = requireArray(api.events ?? [], "events");

  // Records and enums share one namespace: a field's type names either.
  const typeNames = new Set(Object.keys(types));
  const enumNames = Object.keys(enums);
  const valueListName = (name) => `${name}Values`;
  for (const [group, names] of [["types", Object.keys(types)], ["enums", enumNames]]) {
    for (const name of names) {
      requireIdentifier(name, `${group}.${name}`);
      if (primitives.has(name) || name === "void" || name === "context" || ownNames.has(name)) {
        fail(`${group}.${name}`, "this name is reserved");
      }
    }
  }
  for (const name of enumNames) {
    if (typeNames.has(name)) fail(`enums.${name}`, "name clashes with a type");
    typeNames.add(name);
  }
  for (const name of enumNames) {
    if (typeNames.has(valueListName(name))) fail(`enums.${name}`, `"${valueListName(name)}" clashes with a type`);
  }
  const serviceNames = services.map((s, i) => requireIdentifier(s?.name, `services[${i}].name`));
  checkUnique(serviceNames, "services");
  for (const name of serviceNames) {
    if (typeNames.has(name) || ownNames.has(name) || enumNames.some((e) => valueListName(e) === name)) {
      fail(`services.${name}`, "name clashes with a type");
    }
  }

  const out = [];
  out.push(`// Generated by scripts/gen-bindings.mjs from ${sourceLabel}. Do not edit: run \`npm run gen\`.`);
  out.push("");
  out.push('import { bridgeCall, bridgeOn, type CallOptions } from "./runtime";');
  out.push("");

  // Enums: the union type and its values, in the listed order.
  for (const name of enumNames) {
    const union = enumToTs(enums[name], `enums.${name}`);
    out.push(`export type ${name} = ${union};`);
    out.push(`export const ${valueListName(name)}: readonly ${name}[] = [${enums[name].map((v) => JSON.stringify(v)).join(", ")}];`);
    out.push("");
  }

  // Record types.
  for (const [name, fields] of Object.entries(types)) {
    const where = `types.${name}`;
    requireArray(fields, where);
    checkUnique(
      fields.map((f, i) => requireString(f?.name, `${where}[${i}].name`)),
      where,
    );
    out.push(`export interface ${name} {`);
    for (const [i, field] of fields.entries()) {
      const fieldWhere = `${where}.${field.name ?? i}`;
      const ts = typeToTs(field.type, typeNames, fieldWhere);
      // "optional": true marks a key the program leaves out when it is empty.
      if (field.optional !== undefined && typeof field.optional !== "boolean") {
        fail(`${fieldWhere}.optional`, "expected true or false");
      }
      out.push(`  ${propertyName(field.name)}${field.optional ? "?" : ""}: ${ts};`);
    }
    out.push("}");
    out.push("");
  }

  // Services: one object each, one method per operation.
  for (const [si, service] of services.entries()) {
    const where = `services.${service.name}`;
    const operations = requireArray(service.operations ?? [], `${where}.operations`);
    checkUnique(
      operations.map((op, i) => requireIdentifier(op?.name, `${where}.operations[${i}].name`)),
      `${where}.operations`,
    );
    out.push(`export const ${serviceNames[si]} = {`);
    for (const op of operations) {
      const opWhere = `${where}.${op.name}`;
      const params = requireArray(op.params ?? [], `${opWhere}.params`);
      const passed = [];
      for (const [pi, param] of params.entries()) {
        const pWhere = `${opWhere}.params[${pi}]`;
        requireString(param?.name, `${pWhere}.name`);
        // The request context is supplied by the program, never by the page.
        if (param.type === "context") continue;
        passed.push({ name: parameterName(param.name, pWhere), ts: typeToTs(param.type, typeNames, pWhere) });
      }
      checkUnique(passed.map((p) => p.name), `${opWhere}.params`);
      const result = typeToTs(op.result ?? "void", typeNames, `${opWhere}.result`, new Set(["void"]));

      let optionsName = "options";
      while (passed.some((p) => p.name === optionsName)) optionsName += "_";
      const signature = [...passed.map((p) => `${p.name}: ${p.ts}`), `${optionsName}?: CallOptions`].join(", ");
      const args = `[${passed.map((p) => p.name).join(", ")}]`;
      const call = `bridgeCall(${JSON.stringify(service.name)}, ${JSON.stringify(op.name)}, ${args}, ${optionsName})`;
      out.push(`  ${op.name}(${signature}): Promise<${result}> {`);
      if (result === "void") {
        out.push(`    return ${call}.then(() => undefined);`);
      } else {
        out.push(`    return ${call} as Promise<${result}>;`);
      }
      out.push("  },");
    }
    out.push("} as const;");
    out.push("");
  }

  // Events: payload type per name, and a typed subscription helper.
  const eventNames = events.map((e, i) => requireString(e?.name, `events[${i}].name`));
  checkUnique(eventNames, "events");
  out.push("/** The payload type of each event the program sends. */");
  out.push("export interface EventPayloads {");
  for (const event of events) {
    const ts = typeToTs(event.payload, typeNames, `events.${event.name}.payload`);
    out.push(`  ${JSON.stringify(event.name)}: ${ts};`);
  }
  out.push("}");
  out.push("");
  out.push("export type EventName = keyof EventPayloads;");
  out.push("");
  out.push("/** Subscribes to one event; returns the function that unsubscribes. */");
  out.push("export function on<K extends EventName>(name: K, handler: (payload: EventPayloads[K]) => void): () => void {");
  out.push("  return bridgeOn(name, (payload) => handler(payload as EventPayloads[K]));");
  out.push("}");
  out.push("");
  return out.join("\n");
}

function parseArgs(argv) {
  const options = { input: defaultIn, output: defaultOut };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--in" && i + 1 < argv.length) options.input = resolve(argv[++i]);
    else if (arg === "--out" && i + 1 < argv.length) options.output = resolve(argv[++i]);
    else throw new ApiError(`unknown argument "${arg}" (use --in FILE and --out FILE)`);
  }
  return options;
}

function main() {
  const { input, output } = parseArgs(process.argv.slice(2));
  let api;
  try {
    api = JSON.parse(readFileSync(input, "utf8"));
  } catch (err) {
    throw new ApiError(`cannot read ${input}: ${err.message}`);
  }
  const source = generate(api, relative(resolve(here, ".."), input));
  let current = null;
  try {
    current = readFileSync(output, "utf8");
  } catch {
    // Not generated yet.
  }
  // Leave an unchanged file alone so watchers and incremental builds stay quiet.
  if (current !== source) {
    mkdirSync(dirname(output), { recursive: true });
    writeFileSync(output, source);
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  try {
    main();
  } catch (err) {
    if (!(err instanceof ApiError)) throw err;
    process.stderr.write(`gen-bindings: ${err.message}\n`);
    process.exit(1);
  }
}
