import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import type { RemoteSkillItem, RemoteSkillsCatalog, Skill } from "../contracts";
import { openPage } from "../testing/page-frame";
import { installCountText, shownItems, supportedAgentsText } from "./catalog";

const item = (id: number, slug: string, extra: Partial<RemoteSkillItem> = {}): RemoteSkillItem => ({
  id,
  slug,
  title: slug,
  category: "docs",
  tier: "free",
  summary: "",
  supported_agents: [],
  install_command: "",
  has_install_command: false,
  has_zip: true,
  zip_size_bytes: 0,
  zip_sha256: "",
  has_preset: false,
  unlocked: true,
  install_count: 0,
  sort_order: 0,
  created_at: 0,
  updated_at: 0,
  ...extra,
});
const slugs = (list: RemoteSkillItem[]) => list.map((i) => i.slug);

describe("catalog list", () => {
  const counts = [item(1, "zero", { install_count: 0 }), item(2, "five-b", { install_count: 5, sort_order: 2 }), item(3, "nine", { install_count: 9 }), item(4, "five-a", { install_count: 5, sort_order: 1 }), item(5, "five-c", { install_count: 5, sort_order: 1 })];
  it.each([
    { sort: "popular" as const, items: counts, order: ["nine", "five-a", "five-c", "five-b", "zero"] },
    { sort: "recommended" as const, items: counts, order: ["zero", "nine", "five-a", "five-c", "five-b"] },
    {
      sort: "latest" as const,
      items: [item(1, "old", { created_at: 100 }), item(2, "updated-only", { created_at: 0, updated_at: 300 }), item(3, "new", { created_at: 200, updated_at: 999 }), item(4, "undated"), item(5, "tie", { created_at: 200 })],
      order: ["updated-only", "tie", "new", "old", "undated"],
    },
  ])("$sort order", ({ sort, items, order }) => expect(slugs(shownItems(items, "all", "", sort))).toEqual(order));

  it("search and category filters", () => {
    const items = [
      item(1, "pdf-tools", { title: "文档助手", category: "docs" }),
      item(2, "sheets", { title: "表格", summary: "整理 PDF 里的表格", category: "data" }),
      item(3, "cite", { title: "引用", category: "docs" }),
    ];
    expect(slugs(shownItems(items, "all", "PDF", "recommended"))).toEqual(["pdf-tools", "sheets"]);
    expect(slugs(shownItems(items, "docs", " pdf ", "recommended"))).toEqual(["pdf-tools"]);
    expect(slugs(shownItems(items, "docs", "   ", "recommended"))).toEqual(["pdf-tools", "cite"]);
    expect(slugs(shownItems(items, "gone", "", "recommended"))).toEqual([]);
    expect(shownItems(undefined, "all", "", "popular")).toEqual([]);
  });

  it.each([
    [0, "0"],
    [999, "999"],
    [1500, "1.5k"],
    [9_999, "10.0k"],
    [10_000, "1.0w"],
    [12_345, "1.2w"],
    [25_600, "2.6w"],
    [undefined, "0"],
  ])("install count %s", (n, text) => expect(installCountText(n)).toBe(text));

  it.each([
    [[], "Claude Code / Codex"],
    [undefined, "Claude Code / Codex"],
    [["codex"], "Codex"],
    [["claude", "codex", "gemini", "toString"], "Claude Code · Codex · gemini · toString"],
  ])("supported agents %j", (list, text) => expect(supportedAgentsText(list as string[] | undefined)).toBe(text));
});

const skill = (dir: string, extra: Partial<Skill> = {}): Skill => ({ dir, name: dir, enabled: false, managed: true, ...extra });
const catalog = (items: RemoteSkillItem[], categories = [{ id: "docs", label: "文档" }, { id: "data", label: "数据" }]): RemoteSkillsCatalog => ({
  categories,
  items,
  entitlement: { authenticated: true, paid_fen: 0, threshold_fen: 0, is_team_member: false, premium_unlocked: false },
});
const el = (sel: string) => document.querySelector(sel) as HTMLElement;
const button = (name: RegExp, scope: HTMLElement = document.body) => within(scope).getByRole("button", { name }) as HTMLButtonElement;
const named = (text: string, who: string) => new RegExp("^" + text + " ?· " + who + "$");

afterEach(() => {
  vi.useRealTimers();
  Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
});

describe("skills page", () => {
  it("nothing connected: only the connect card, no catalog controls and no catalog load", async () => {
    const page = await openPage("skills", {
      statuses: [{ installed: true, configured: false, running: false, agent: "claude", name: "Claude Code", badge: "", state: "none", button: "", action: "" }],
      skillCatalog: catalog([item(1, "held")]),
    });
    expect(page.sent("skills-list")).toHaveLength(1);
    expect(page.sent("skills-catalog-load")).toEqual([]);
    const section = screen.getByRole("region", { name: "官方 Skill 广场" });
    expect(within(section).getByText("接上助手后即可从官方广场一键安装 Skill")).toBeTruthy();
    expect(within(section).queryByRole("group", { name: "排序方式" })).toBeNull();
    expect(within(section).queryByRole("searchbox")).toBeNull();
    expect(within(section).queryByRole("button", { name: "刷新广场" })).toBeNull();
    expect(el('[data-item="held"]')).toBeNull();
    fireEvent.click(within(section).getByRole("button", { name: "前往首页接上" }));
    expect(page.store.getSnapshot().page).toBe("home");
  });

  it("local skills: each state's buttons and badges; actions carry the folder", async () => {
    const page = await openPage("skills", {
      skills: {
        claude: [
          skill("on", { enabled: true, description: "写论文" }),
          skill("off"),
          skill("clash", { conflict: true }),
          skill("loose", { managed: false }),
          skill("odd", { managed: false, unsupported: "这个 Skill 的文件太大" }),
        ],
      },
    });
    expect(screen.getByText("启用后复制到 ~/.claude/skills，新开的会话会自动加载。纳入管理后，可以在 Codex 里一键启用同一个 Skill。")).toBeTruthy();
    const row = (dir: string) => el(`[data-skill="${dir}"]`);
    expect(within(row("on")).getByText("使用中")).toBeTruthy();
    expect(within(row("on")).getByText("写论文")).toBeTruthy();
    expect(within(row("on")).queryByRole("button", { name: /删除/ })).toBeNull();
    expect(row("off").querySelector('[data-part="row-summary"]')?.textContent).toBe("off");
    expect(button(named("启用", "clash")).disabled).toBe(true);
    expect(button(named("删除", "clash")).disabled).toBe(false);
    expect(within(row("loose")).getByText("未管理")).toBeTruthy();
    expect(within(row("odd")).queryAllByRole("button")).toEqual([]);
    expect(within(row("odd")).getByText("这个 Skill 的文件太大")).toBeTruthy();

    for (const [name, who, action] of [
      ["停用", "on", "skill-disable"],
      ["启用", "off", "skill-enable"],
      ["删除", "off", "skill-delete"],
      ["纳入管理", "loose", "skill-import"],
    ]) {
      fireEvent.click(button(named(name, who)));
      await page.answer(action);
      expect(page.sent(action).at(-1)).toEqual({ action, agent: "claude", confirm: false, skillDir: who });
    }
    fireEvent.click(screen.getByRole("button", { name: "从 zip 导入" }));
    await page.answer("skill-import-zip", { error: "压缩包里没有 SKILL.md" });
    expect(page.sent("skill-import-zip")).toEqual([{ action: "skill-import-zip", agent: "claude", confirm: false, skillDir: "" }]);
    expect(el('[data-banner="error"]').textContent).toContain("压缩包里没有 SKILL.md");
  });

  it("catalog rows: ranks when popular, tiers, installed marks, one-step install with the slug and its toast", async () => {
    const items = [
      item(1, "paper", { title: "论文", tier: "premium", unlocked: true, install_command: "qv skill add paper", install_count: 25_600 }),
      item(2, "locked", { title: "锁住", tier: "premium", unlocked: false, install_command: "qv skill add locked", install_count: 9_999 }),
      item(3, "mine", { title: "已有", install_command: "qv skill add mine", install_count: 10_000 }),
      item(4, "quiet", { title: "安静" }),
    ];
    const page = await openPage("skills", { skills: { claude: [skill("mine")] }, skillCatalog: catalog(items) });
    expect(page.sent("skills-catalog-load").length).toBeGreaterThan(0);
    const row = (slug: string) => el(`[data-item="${slug}"]`);
    expect(el('[data-part="catalog-count"]').textContent).toBe("4 个");
    expect(within(row("paper")).getByText("精品 · 已解锁")).toBeTruthy();
    expect(within(row("paper")).getByText("qv skill add paper")).toBeTruthy();
    expect(within(row("locked")).getByText("精品")).toBeTruthy();
    expect(within(row("locked")).queryByText("qv skill add locked")).toBeNull();
    expect(within(row("locked")).getAllByRole("button").map((b) => b.textContent)).toEqual(["去充值解锁 · 锁住"]);
    expect(within(row("mine")).getByText("已安装")).toBeTruthy();
    expect(within(row("mine")).queryByRole("button", { name: /一键安装/ })).toBeNull();
    expect(within(row("mine")).getByRole("button", { name: /复制命令/ })).toBeTruthy();
    expect(within(row("quiet")).getByText("免费")).toBeTruthy();
    expect(row("quiet").querySelector('[data-part="installs"]')).toBeNull();
    expect(document.querySelector('[data-part="rank"]')).toBeNull();

    fireEvent.click(within(screen.getByRole("group", { name: "排序方式" })).getByRole("button", { name: "热门" }));
    const shown = [...document.querySelectorAll("[data-item]")].map((r) => [r.getAttribute("data-item"), r.querySelector('[data-part="rank"]')?.textContent ?? "", r.querySelector('[data-part="installs"]')?.textContent ?? ""]);
    expect(shown).toEqual([
      ["paper", "#1", "2.6w 次"],
      ["mine", "#2", "1.0w 次"],
      ["locked", "#3", "10.0k 次"],
      ["quiet", "", ""],
    ]);

    fireEvent.click(button(named("去充值解锁", "锁住")));
    await page.answer("recharge");
    expect(page.sent("recharge")).toEqual([{ action: "recharge", confirm: false }]);
    fireEvent.click(button(named("一键安装", "论文")));
    expect(page.sent("skill-install-remote")).toEqual([{ action: "skill-install-remote", agent: "claude", confirm: false, skillDir: "paper" }]);
    expect(button(named("一键安装", "论文")).getAttribute("aria-busy")).toBe("true");
    await page.answer("skill-install-remote", {
      state: { skills: { claude: [skill("mine"), skill("paper", { enabled: true })] }, view: { screen: "home", notice: "已一键安装并启用 Skill（paper），新开的会话会自动加载。" } },
    });
    expect(within(row("paper")).queryByRole("button", { name: /一键安装/ })).toBeNull();
    expect(el('[data-slot="notice-toast"]').textContent).toContain("已一键安装并启用 Skill（paper）");
  });

  it("copying a command: 已复制 for 2.5 s; without clipboard access the command is shown to copy by hand", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const page = await openPage("skills", { skillCatalog: catalog([item(1, "paper", { title: "论文", install_command: "  qv skill add paper  " })]) });
    await act(async () => fireEvent.click(button(named("复制命令", "论文"))));
    expect(writeText).toHaveBeenCalledWith("qv skill add paper");
    expect(button(named("已复制", "论文"))).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(2_600));
    expect(button(named("复制命令", "论文"))).toBeTruthy();
    expect(page.sent("copy-report")).toEqual([]);

    Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
    await act(async () => fireEvent.click(button(named("复制命令", "论文"))));
    expect(screen.getByRole("status").textContent).toBe("请手动复制：qv skill add paper");
    expect(button(named("复制命令", "论文"))).toBeTruthy();
  });

  it("categories, search, the catalog error with 重试, and a refresh that drops the chosen category", async () => {
    const items = [item(1, "pdf-kit", { title: "PDF", category: "docs" }), item(2, "sheet", { title: "表格", category: "data" })];
    const page = await openPage("skills", { skillCatalog: catalog(items) });
    const categories = screen.getByRole("group", { name: "Skill 分类筛选" });
    expect(within(categories).getAllByRole("button").map((b) => b.textContent)).toEqual(["全部", "文档", "数据"]);
    fireEvent.click(within(categories).getByRole("button", { name: "数据" }));
    expect([...document.querySelectorAll("[data-item]")].map((r) => r.getAttribute("data-item"))).toEqual(["sheet"]);
    fireEvent.change(screen.getByRole("searchbox", { name: "搜索官方 Skill" }), { target: { value: "pdf" } });
    expect(screen.getByText("没有匹配的官方 Skill，试试换个关键词。")).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox", { name: "搜索官方 Skill" }), { target: { value: "  " } });
    expect(document.querySelectorAll("[data-item]")).toHaveLength(1);

    page.answers["skills-catalog-load"] = undefined;
    fireEvent.click(screen.getByRole("button", { name: "刷新广场" }));
    expect(screen.getByRole("button", { name: "刷新广场" }).hasAttribute("disabled")).toBe(true);
    await page.answer("skills-catalog-load", { error: "连接凭证已失效，请回首页重新接上后再试" });
    expect(el('[data-part="catalog-error"]').textContent).toBe("连接凭证已失效，请回首页重新接上后再试");
    expect(el('[data-banner="error"]')).toBeNull();
    expect(document.querySelectorAll("[data-item]")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await page.answer("skills-catalog-load", { state: { skillCatalog: catalog(items.slice(0, 1), [{ id: "docs", label: "文档" }]) } });
    expect(screen.getByText("当前分类暂未上架官方 Skill，在后台配置发布后点「刷新广场」即可一键安装。")).toBeTruthy();
    const after = screen.getByRole("group", { name: "Skill 分类筛选" });
    expect(within(after).getAllByRole("button").map((b) => b.getAttribute("aria-pressed"))).toEqual(["false", "false"]);
  });
});
