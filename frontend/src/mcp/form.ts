// The MCP page's form: its fields, the name=value lines, the record it sends
// and the summary line of a listed server.

import type { MCPServer, MCPServerInput, McpType } from "../contracts";

export const MCP_TYPES: readonly { key: McpType; text: string }[] = [
  { key: "stdio", text: "本地命令" },
  { key: "http", text: "HTTP" },
  { key: "sse", text: "SSE" },
];

export interface McpForm {
  id: string;
  name: string;
  type: McpType;
  command: string;
  args: string;
  env: string;
  cwd: string;
  url: string;
  headers: string;
}

export const EMPTY_FORM: McpForm = { id: "", name: "", type: "stdio", command: "", args: "", env: "", cwd: "", url: "", headers: "" };

const knownType = (t: string): McpType => (t === "http" || t === "sse" ? t : "stdio");

// Saved values never reach the page, so every saved name comes back as
// "NAME=": sent unchanged, it keeps the value the engine holds.
export function formFromServer(s: MCPServer): McpForm {
  const names = (m: Record<string, string> | undefined) => Object.keys(m ?? {}).map((k) => k + "=").join("\n");
  return {
    id: s.id,
    name: s.name,
    type: knownType(s.type),
    command: s.command ?? "",
    args: (s.args ?? []).join("\n"),
    env: names(s.env),
    cwd: s.cwd ?? "",
    url: s.url ?? "",
    headers: names(s.headers),
  };
}

export function serverSummary(s: MCPServer): string {
  if (s.external) return "你自己添加的服务，这里只显示，不会改动";
  if (s.type === "sse") return "SSE · " + (s.url ?? "");
  if (s.type === "http") return s.url ?? "";
  return [s.command ?? "", ...(s.args ?? [])].join(" ");
}

const lines = (text: string) =>
  text
    .split(/\r\n|\r|\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");

export type Parsed = { ok: true; values: Record<string, string>; given: boolean } | { ok: false; error: string };

// Reads "NAME=value" lines: the value is everything after the first "=", a
// later line replaces an earlier one of the same name.
export function parseLines(text: string, label: string): Parsed {
  const values = new Map<string, string>();
  const given = lines(text);
  for (const line of given) {
    const at = line.indexOf("=");
    if (at <= 0) return { ok: false, error: label + "“" + line + "”要写成 名称=值" };
    values.set(line.slice(0, at).trim(), line.slice(at + 1));
  }
  return { ok: true, values: Object.fromEntries(values), given: given.length > 0 };
}

export type Built = { ok: true; record: MCPServerInput } | { ok: false; error: string };

// The record mcp-save carries: only the keys of the chosen type.
export function buildRecord(f: McpForm): Built {
  if (f.type === "http" || f.type === "sse") {
    const headers = parseLines(f.headers, "请求头");
    if (!headers.ok) return headers;
    const record: MCPServerInput = { id: f.id, name: f.name.trim(), type: f.type, url: f.url.trim() };
    if (headers.given) record.headers = headers.values;
    return { ok: true, record };
  }
  const env = parseLines(f.env, "环境变量");
  if (!env.ok) return env;
  const record: MCPServerInput = { id: f.id, name: f.name.trim(), type: "stdio", command: f.command.trim(), args: lines(f.args), env: env.values };
  if (f.cwd.trim() !== "") record.cwd = f.cwd.trim();
  return { ok: true, record };
}

export function readyToSave(f: McpForm): boolean {
  if (f.name.trim() === "") return false;
  return f.type === "stdio" ? f.command.trim() !== "" : f.url.trim() !== "";
}
