// Writes the page's view of the protocol from its declarations, so the page
// names exactly the actions, agents and keys the shell allows:
// src/generated/actions.ts from protocol/actions.json and
// src/generated/request.ts from protocol/request.json. Run by npm before every
// build and test; a page test compares the written files with
// generatedModules(), so a run that skipped this script fails rather than
// testing an old declaration.
import { mkdirSync, readFileSync, realpathSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const declaration = (name) => JSON.parse(readFileSync(join(here, "../../protocol", name), "utf8"));

// The folder the modules are written to.
const generatedDir = join(here, "../src/generated");

// Unchanged text leaves the file alone, so watchers do not rebuild for nothing.
function write(name, text) {
  const out = join(generatedDir, name);
  mkdirSync(dirname(out), { recursive: true });
  if (!existsSync(out) || readFileSync(out, "utf8") !== text) writeFileSync(out, text);
}

function actionsModule() {
  const { actions } = declaration("actions.json");
  const names = actions.filter((a) => a.window !== false).map((a) => a.name);
  return `// Generated from protocol/actions.json by scripts/protocol.mjs; edit that file.

// The window actions, in the shell's order.
export const ACTIONS = [
${names.map((n) => `  ${JSON.stringify(n)},`).join("\n")}
] as const;
`;
}

const LIMITS = ["minBytes", "maxBytes", "maxChars", "maxItems", "maxKeyBytes", "chars"];
const fromPage = (keys) => keys.filter((k) => k.from === "page");
const limitsOf = (k) => `{ ${LIMITS.filter((l) => l in k).map((l) => `${l}: ${JSON.stringify(k[l])}`).join(", ")} }`;
// The keys that have limits, as one object literal.
const limitTable = (keys) =>
  `{\n${keys
    .filter((k) => LIMITS.some((l) => l in k))
    .map((k) => `  ${k.name}: ${limitsOf(k)},`)
    .join("\n")}\n}`;
const TYPES = {
  string: "string",
  boolean: "boolean",
  strings: "string[]",
  map: "Record<string, string>",
  mcp: "{ [K in McpInputKey]?: unknown } | null",
};
const required = (k) => (k.flags ?? []).includes("required");

function requestModule() {
  const request = declaration("request.json");
  const pageKeys = fromPage(request.keys);
  return `// Generated from protocol/request.json by scripts/protocol.mjs; edit that file.

// The longest request line, its newline included.
export const MAX_REQUEST_LINE = ${request.maxLineBytes};

// The words a request's agent may hold, in the engine's order.
export const AGENTS = [${request.agents.map((a) => JSON.stringify(a)).join(", ")}] as const;

// The limits of one key's value, each inclusive: lengths in UTF-8 bytes,
// characters in code points, items of a list or entries of a map.
export interface KeyLimits {
  minBytes?: number;
  maxBytes?: number;
  maxChars?: number;
  maxItems?: number;
  maxKeyBytes?: number;
  chars?: string;
}

// The limits of desktop_action's arguments.
export const REQUEST_LIMITS = ${limitTable(pageKeys)} as const satisfies Record<string, KeyLimits>;

// The limits of the MCP record's keys the page may send.
export const MCP_LIMITS = ${limitTable(fromPage(request.mcp))} as const satisfies Record<string, KeyLimits>;

// The MCP record's keys the page may send, in the shell's order.
export const MCP_INPUT_KEYS = [
${fromPage(request.mcp).map((k) => `  ${JSON.stringify(k.name)},`).join("\n")}
] as const;

export type McpInputKey = (typeof MCP_INPUT_KEYS)[number];

// desktop_action's arguments with their JSON types, in the shell's order; a
// required key is always sent.
export interface ActionRequest {
${pageKeys.map((k) => `  ${k.name}${required(k) ? "" : "?"}: ${TYPES[k.type]};`).join("\n")}
}
`;
}

// Every generated module's file name under src/generated and its text.
export function generatedModules() {
  return { "actions.ts": actionsModule(), "request.ts": requestModule() };
}

// Run as a program (not imported by the test), it writes every module.
if (process.argv[1] && fileURLToPath(import.meta.url) === realpathSync(process.argv[1])) {
  for (const [name, text] of Object.entries(generatedModules())) write(name, text);
}
