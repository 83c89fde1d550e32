import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import type { Prompt } from "../contracts";
import { openPage } from "../testing/page-frame";
import { clip, promptPreview } from "./PromptsPage";

const prompt = (id: string, name: string, content: string, enabled = false): Prompt => ({ id, name, content, enabled, updatedAt: "" });
const LIST = [prompt("p1", "学术语气", "用学术语气回答\n引用要给出处", true), prompt("p2", "简短", "\n回答不超过三句")];

const button = (name: string, within_: HTMLElement = document.body) => within(within_).getByRole("button", { name }) as HTMLButtonElement;
const row = (id: string) => document.querySelector(`[data-prompt="${id}"]`) as HTMLElement;
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe("prompt texts", () => {
  it.each([
    ["用学术语气回答\n引用要给出处", "用学术语气回答"],
    ["\n回答不超过三句", "（空）"],
    ["", "（空）"],
    ["第一行\r\n第二行", "第一行"],
  ])("preview of %j", (content, preview) => expect(promptPreview(content)).toBe(preview));

  it("names keep at most 80 characters, counted as the shell counts them", () => {
    expect(clip("名".repeat(81), 80)).toBe("名".repeat(80));
    expect(Array.from(clip("😀".repeat(90), 80))).toHaveLength(80);
    expect(clip("short", 80)).toBe("short");
  });
});

describe("prompts page", () => {
  it("rows: the enabled prompt stops with an empty id and has no delete; the other enables and deletes by id", async () => {
    const page = await openPage("prompts", { prompts: { claude: LIST } });
    expect(page.sent("prompts-list")).toEqual([{ action: "prompts-list", agent: "claude", confirm: false }]);
    expect(screen.getByText("启用后会写入 CLAUDE.md；你原来手写的内容会先自动备份，不会丢。同一时间只启用一条。")).toBeTruthy();
    expect(within(row("p1")).getByText("使用中")).toBeTruthy();
    expect(row("p2").querySelector('[data-part="row-summary"]')?.textContent).toBe("（空）");
    expect(within(row("p1")).queryByRole("button", { name: "删除" })).toBeNull();
    fireEvent.click(button("停用", row("p1")));
    expect(page.sent("prompt-enable")).toEqual([{ action: "prompt-enable", agent: "claude", confirm: false, promptId: "" }]);
    // Busy while the action runs: every row button waits.
    expect(button("启用", row("p2")).disabled).toBe(true);
    await page.answer("prompt-enable");
    fireEvent.click(button("启用", row("p2")));
    await page.answer("prompt-enable");
    fireEvent.click(button("删除", row("p2")));
    await page.answer("prompt-delete", { error: "" });
    expect(page.sent("prompt-enable")[1].promptId).toBe("p2");
    expect(page.sent("prompt-delete")).toEqual([{ action: "prompt-delete", agent: "claude", confirm: false, promptId: "p2" }]);
    expect(document.querySelector('[data-banner="error"]')?.textContent).toContain("提示词操作没能完成，请再试一次。");
  });

  it("a new prompt: blank names keep 保存 off, the name goes untrimmed and without promptId; success closes the editor", async () => {
    const page = await openPage("prompts", { prompts: {} });
    expect(screen.getByText("还没有提示词")).toBeTruthy();
    fireEvent.click(button("新建提示词"));
    // The empty card gives way to the editor.
    expect(screen.queryByText("还没有提示词")).toBeNull();
    expect(screen.getByLabelText("提示词内容").getAttribute("rows")).toBe("9");
    type("提示词名称", "   ");
    expect(button("保存").disabled).toBe(true);
    type("提示词名称", "  规则  ");
    type("提示词内容", "\n第二行");
    fireEvent.click(button("保存"));
    expect(page.sent("prompt-save")).toEqual([{ action: "prompt-save", agent: "claude", confirm: false, name: "  规则  ", content: "\n第二行" }]);
    expect((screen.getByLabelText("提示词名称") as HTMLInputElement).disabled).toBe(true);
    await page.answer("prompt-save", { state: { prompts: { claude: [prompt("n1", "  规则  ", "\n第二行")] } } });
    expect(screen.queryByLabelText("提示词名称")).toBeNull();
    expect(row("n1").querySelector('[data-part="row-summary"]')?.textContent).toBe("（空）");
  });

  it("editing sends the prompt's id; a refusal keeps the editor and its text", async () => {
    const page = await openPage("prompts", { prompts: { claude: LIST } });
    fireEvent.click(button("编辑", row("p2")));
    expect((screen.getByLabelText("提示词名称") as HTMLInputElement).value).toBe("简短");
    expect((screen.getByLabelText("提示词内容") as HTMLTextAreaElement).value).toBe("\n回答不超过三句");
    type("提示词内容", "新的内容");
    fireEvent.click(button("保存"));
    expect(page.sent("prompt-save")[0]).toEqual({ action: "prompt-save", agent: "claude", confirm: false, promptId: "p2", name: "简短", content: "新的内容" });
    await page.answer("prompt-save", { error: "提示词内容太长了" });
    expect(document.querySelector('[data-banner="error"]')?.textContent).toContain("提示词内容太长了");
    expect((screen.getByLabelText("提示词内容") as HTMLTextAreaElement).value).toBe("新的内容");
    fireEvent.click(button("取消"));
    expect(screen.queryByLabelText("提示词名称")).toBeNull();
    expect(page.sent("prompt-save")).toHaveLength(1);
  });

  it("switching the agent drops an open editor and lists the other agent's prompts", async () => {
    const page = await openPage("prompts", { prompts: { claude: LIST, codex: [prompt("c1", "Codex 规则", "只改需要改的")] } });
    fireEvent.click(button("新建提示词"));
    type("提示词名称", "草稿");
    const agents = screen.getByRole("group", { name: "选择助手" });
    await act(async () => fireEvent.click(within(agents).getByRole("button", { name: /Codex/ })));
    expect(page.sent("prompts-list").at(-1)).toEqual({ action: "prompts-list", agent: "codex", confirm: false });
    expect(screen.queryByLabelText("提示词名称")).toBeNull();
    expect(screen.getByText("Codex 规则")).toBeTruthy();
    expect(screen.getByText(/启用后会写入 AGENTS\.md/)).toBeTruthy();
  });
});
