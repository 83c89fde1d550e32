import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import type { MCPServer } from "../contracts";
import { openPage } from "../testing/page-frame";
import { EMPTY_FORM, buildRecord, parseLines, serverSummary } from "./form";

describe("name=value lines", () => {
  it.each([
    { text: "A=1\nB=2", values: { A: "1", B: "2" } },
    { text: "A=", values: { A: "" } },
    { text: "K=a=b", values: { K: "a=b" } },
    { text: "  K  =  v  ", values: { K: "  v" } },
    { text: "\n  \nA=1\n\nA=2\n", values: { A: "2" } },
    { text: "", values: {} },
  ])("$text", ({ text, values }) => {
    expect(parseLines(text, "环境变量")).toEqual({ ok: true, values, given: Object.keys(values).length > 0 });
  });

  it.each([
    ["=x", "环境变量“=x”要写成 名称=值"],
    ["FOO", "环境变量“FOO”要写成 名称=值"],
    ["A=1\n   BAR   \nC=3", "环境变量“BAR”要写成 名称=值"],
  ])("%j is refused", (text, error) => {
    expect(parseLines(text, "环境变量")).toEqual({ ok: false, error });
  });
});

describe("the record mcp-save sends", () => {
  it.each([
    {
      name: "stdio without env lines sends an empty env and no folder, url or headers",
      form: { ...EMPTY_FORM, name: " fs ", command: " npx ", args: "\n  -y  \n\n@mcp/server-fs\n", url: "https://kept.example", headers: "X=1" },
      record: { id: "", name: "fs", type: "stdio", command: "npx", args: ["-y", "@mcp/server-fs"], env: {} },
    },
    {
      name: "stdio with a folder and env",
      form: { ...EMPTY_FORM, id: "m1", name: "db", command: "db-mcp", env: "A=\nTOKEN=s=3", cwd: "  /srv/db  " },
      record: { id: "m1", name: "db", type: "stdio", command: "db-mcp", args: [], env: { A: "", TOKEN: "s=3" }, cwd: "/srv/db" },
    },
    {
      name: "http without header lines has no headers key and no command",
      form: { ...EMPTY_FORM, name: "web", type: "http" as const, url: " https://mcp.example/mcp ", command: "npx", env: "A=1" },
      record: { id: "", name: "web", type: "http", url: "https://mcp.example/mcp" },
    },
    {
      name: "sse with headers",
      form: { ...EMPTY_FORM, name: "s", type: "sse" as const, url: "https://x/sse", headers: "Authorization=Bearer t" },
      record: { id: "", name: "s", type: "sse", url: "https://x/sse", headers: { Authorization: "Bearer t" } },
    },
  ])("$name", ({ form, record }) => {
    const built = buildRecord(form);
    expect(built).toEqual({ ok: true, record });
    if (built.ok) expect(Object.keys(built.record)).toEqual(Object.keys(record));
  });

  it("a bad header line names the header label", () => {
    expect(buildRecord({ ...EMPTY_FORM, name: "w", type: "http", url: "https://x", headers: "Bearer" })).toEqual({
      ok: false,
      error: "请求头“Bearer”要写成 名称=值",
    });
  });
});

it.each([
  [{ type: "stdio", command: "npx", args: ["-y", "@mcp/fs", "/home"] }, "npx -y @mcp/fs /home"],
  [{ type: "http", url: "https://mcp.example/mcp" }, "https://mcp.example/mcp"],
  [{ type: "sse", url: "https://mcp.example/sse" }, "SSE · https://mcp.example/sse"],
  [{ type: "sse" }, "SSE · "],
  [{ type: "stdio", command: "npx", external: true }, "你自己添加的服务，这里只显示，不会改动"],
])("summary of %j", (s, text) => {
  expect(serverSummary({ id: "x", name: "x", enabled: false, ...s } as MCPServer)).toBe(text);
});

const server = (id: string, extra: Partial<MCPServer> = {}): MCPServer => ({ id, name: id, type: "stdio", command: "npx", args: [], enabled: false, ...extra });
const row = (id: string) => document.querySelector(`[data-server="${id}"]`) as HTMLElement;
const button = (name: string | RegExp, scope: HTMLElement = document.body) => within(scope).getByRole("button", { name }) as HTMLButtonElement;
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });

describe("MCP page", () => {
  it("rows: badges, a conflict blocks only 启用, external rows have no buttons, ids travel in promptId", async () => {
    const page = await openPage("mcp", {
      mcp: {
        claude: [
          server("fs", { enabled: true, args: ["-y", "@mcp/fs"] }),
          server("dup", { conflict: true }),
          server("mine", { external: true, enabled: true, type: "http", url: "https://mine" }),
        ],
      },
    });
    expect(page.sent("mcp-list")).toEqual([{ action: "mcp-list", agent: "claude", confirm: false }]);
    expect(screen.getByText("启用后写入 ~/.claude.json；第一次改动前会自动备份原文件。你自己加的服务不会被覆盖。")).toBeTruthy();
    expect(within(row("fs")).getByText("使用中")).toBeTruthy();
    expect(within(row("mine")).queryByText("使用中")).toBeNull();
    expect(within(row("mine")).getByText("外部")).toBeTruthy();
    expect(within(row("mine")).queryAllByRole("button")).toEqual([]);
    expect(within(row("dup")).getByText("名称冲突")).toBeTruthy();
    expect(button(/^启用 ?· dup$/).disabled).toBe(true);
    expect(button(/^编辑 ?· dup$/).disabled).toBe(false);
    expect(button(/^删除 ?· dup$/).disabled).toBe(false);

    fireEvent.click(button(/^停用 ?· fs$/));
    await page.answer("mcp-disable");
    fireEvent.click(button(/^删除 ?· dup$/));
    await page.answer("mcp-delete", { error: "请先关闭 Claude Code，再修改 MCP 服务" });
    expect(page.sent("mcp-disable")).toEqual([{ action: "mcp-disable", agent: "claude", confirm: false, promptId: "fs" }]);
    expect(page.sent("mcp-delete")).toEqual([{ action: "mcp-delete", agent: "claude", confirm: false, promptId: "dup" }]);
    expect(document.querySelector('[data-banner="error"]')?.textContent).toContain("请先关闭 Claude Code，再修改 MCP 服务");
  });

  it("editing a saved server: A= and B= come back; dropping B= sends only A with an empty value", async () => {
    const page = await openPage("mcp", { mcp: { codex: [server("db", { command: "db-mcp", args: ["--port", "5432"], env: { A: "", B: "" }, cwd: "/srv" })] } });
    await act(() => page.store.pageLoader("mcp", "codex"));
    fireEvent.click(button(/^编辑 ?· db$/));
    expect(field("环境变量（每行一个 名称=值）").value).toBe("A=\nB=");
    expect(field("参数（每行一个）").value).toBe("--port\n5432");
    expect(screen.getByText("已保存的值不会显示；“名称=”留空表示保留原值。")).toBeTruthy();
    type("环境变量（每行一个 名称=值）", "A=");
    fireEvent.click(button("保存"));
    expect(page.sent("mcp-save")).toEqual([
      { action: "mcp-save", agent: "codex", confirm: false, mcp: { id: "db", name: "db", type: "stdio", command: "db-mcp", args: ["--port", "5432"], env: { A: "" }, cwd: "/srv" } },
    ]);
    // The engine answers a refusal with its error screen as well.
    await page.push({ view: { screen: "error", agent: "codex", line: "已经有同名的 MCP 服务", button: "返回首页", action: "home" } });
    await page.answer("mcp-save", { error: "已经有同名的 MCP 服务" });
    // A refusal keeps the form and its text, says why beside the form, and
    // opens no dialog whose way on is "返回首页"; the engine's screen goes home.
    expect(field("环境变量（每行一个 名称=值）").value).toBe("A=");
    expect(document.querySelector('[data-part="form-error"]')?.textContent).toBe("已经有同名的 MCP 服务");
    expect(document.querySelector('[data-banner="error"]')).toBeNull();
    expect(screen.queryByTestId("operation-dialog")).toBeNull();
    expect(page.sent("home")).toEqual([{ action: "home", confirm: false }]);
    fireEvent.click(button("取消"));
    expect(screen.queryByLabelText("名称")).toBeNull();
  });

  it("a new server: the type switch keeps the text; a bad env line stops the save; Enter saves once ready", async () => {
    const page = await openPage("mcp", { mcp: {} });
    expect(screen.getByText("还没有 MCP 服务")).toBeTruthy();
    fireEvent.click(button("添加 MCP 服务"));
    expect(screen.queryByText("还没有 MCP 服务")).toBeNull();
    expect(screen.queryByText("已保存的值不会显示；“名称=”留空表示保留原值。")).toBeNull();
    type("名称", "filesystem");
    expect(button("保存").disabled).toBe(true);
    type("命令", "npx");
    const types = screen.getByRole("group", { name: "连接方式" });
    fireEvent.click(within(types).getByRole("button", { name: "SSE" }));
    expect(field("地址").placeholder).toMatch(/\/sse$/);
    expect(button("保存").disabled).toBe(true);
    fireEvent.click(within(types).getByRole("button", { name: "HTTP" }));
    expect(field("地址").placeholder).toMatch(/\/mcp$/);
    fireEvent.click(within(types).getByRole("button", { name: "本地命令" }));
    expect(field("命令").value).toBe("npx");
    expect(within(types).getByRole("button", { name: "本地命令" }).getAttribute("aria-pressed")).toBe("true");

    type("环境变量（每行一个 名称=值）", "API_KEY=1\nFOO");
    fireEvent.submit(field("命令").form!);
    expect(screen.getByRole("alert").textContent).toBe("环境变量“FOO”要写成 名称=值");
    expect(page.sent("mcp-save")).toEqual([]);
    type("环境变量（每行一个 名称=值）", "API_KEY=1");
    fireEvent.submit(field("命令").form!);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(page.sent("mcp-save")[0].mcp).toEqual({ id: "", name: "filesystem", type: "stdio", command: "npx", args: [], env: { API_KEY: "1" } });
    // While it saves the fields stay editable, the save button does not.
    expect(field("命令").disabled).toBe(false);
    expect(button("保存").disabled).toBe(true);
    fireEvent.submit(field("命令").form!);
    expect(page.sent("mcp-save")).toHaveLength(1);
    await page.answer("mcp-save", { state: { mcp: { claude: [server("filesystem")] } } });
    expect(screen.queryByLabelText("命令")).toBeNull();
    expect(row("filesystem")).toBeTruthy();
  });
});
