// The Settings, Prompts, MCP and Skills pages in a real browser: the built
// page with the stand-in for the shell's commands. Every page is shot in
// light and dark at the window's usual size and at its smallest, into the
// build folder for a person to look at.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, serve } from "./lib/server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const shots = join(process.env.QV_BUILD_DIR ?? join(repo, "build/dev"), "page-screens");
const standIn = readFileSync(join(here, "lib/stand-in.js"), "utf8");

// Replies with a state change: an action listed in window.__pages.replies
// pushes its patch before the stand-in answers; one listed in hold reaches
// the stand-in (and its call log) only when the test releases it.
const replyScript = `(() => {
  const inner = window.webkit.messageHandlers.quorvantix;
  const h = { replies: {}, hold: new Set(), held: [] };
  window.__pages = h;
  window.__release = () => { const next = h.held.shift(); if (next) next(); return !!next; };
  window.webkit.messageHandlers.quorvantix = {
    postMessage(text) {
      const { command, args } = JSON.parse(text);
      const patch = command === "desktop_action" ? h.replies[args.action] : undefined;
      const go = () => {
        if (patch) window.__standIn.push(patch);
        return inner.postMessage(text);
      };
      if (command !== "desktop_action" || !h.hold.has(args.action)) return go();
      return new Promise((resolve) => h.held.push(() => resolve(go())));
    },
  };
})();`;

const SIZES = [
  { width: 1280, height: 800 },
  { width: 680, height: 560 },
];

let browser, server, context, page;
const errors = [];

before(async () => {
  mkdirSync(shots, { recursive: true });
  server = await serve(join(repo, "frontend/dist"));
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: SIZES[0], colorScheme: "light", reducedMotion: "reduce" });
  context.setDefaultTimeout(20000);
  await context.addInitScript(standIn);
  await context.addInitScript(replyScript);
  page = await context.newPage();
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.url + "/");
  await page.waitForFunction(() => window.__standIn.calls.some((c) => c.command === "desktop_state"));
});

after(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
});

const push = (patch) => page.evaluate((p) => window.__standIn.push(p), patch);
const replies = (map) => page.evaluate((m) => Object.assign(window.__pages.replies, m), map);
const sent = async (name) =>
  (await page.evaluate(() => window.__standIn.calls)).filter((c) => c.command === "desktop_action" && c.args.action === name).map((c) => c.args);
const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function go(name) {
  await page.locator(`nav [data-page="${name}"]`).click();
  await page.waitForSelector(`[data-slot="frame"][data-page="${name}"]`);
  await settle();
}

// Shots of the page as it stands, in both schemes and both sizes.
async function screens(name) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, scheme === "dark");
      await settle();
      await page.screenshot({ path: join(shots, `${name}-${scheme}-${size.width}x${size.height}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize(SIZES[0]);
}

describe("settings page", () => {
  test("the theme switch by keyboard and pointer; the choice holds across a reload", async () => {
    await go("settings");
    const group = page.getByRole("group", { name: "主题" });
    await group.getByRole("button", { name: "深色" }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    assert.equal(await group.getByRole("button", { name: "深色" }).getAttribute("aria-pressed"), "true");
    await page.reload();
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.command === "desktop_state"));
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    await go("settings");
    await page.getByRole("group", { name: "主题" }).getByRole("button", { name: "跟随系统" }).click();
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvantix:theme")), "system");
  });

  test("an install running: the client update and the restore are disabled, the tool check is not", async () => {
    await go("settings");
    await push({ installTasks: [{ agent: "codex", line: "正在安装命令行工具", busy: true }], toolUpdates: { checking: false, checkedAt: "not a date" } });
    const disabled = (part) => page.locator(`[data-part="${part}"]`).isDisabled();
    assert.deepEqual([await disabled("client-update"), await disabled("restore"), await disabled("tool-update")], [true, true, false]);
    assert.equal(await page.getByText("每天自动检查一次").count(), 1);
    await page.locator('[data-part="tool-update"]').click();
    assert.deepEqual((await sent("check-updates")).at(-1), { action: "check-updates", confirm: false });
    await push({ installTasks: [] });
  });

  test("the diagnostics preview opens, wraps and scrolls past 160 px; an empty report hides it", async () => {
    await go("settings");
    await push({ report: "" });
    assert.equal(await page.locator('[data-part="report-preview"]').count(), 0);
    assert.equal(await page.locator('[data-part="copy-report"]').isEnabled(), true);
    const report = ["Quorvantix 诊断信息", "系统：linux", ...Array.from({ length: 30 }, (_, i) => `安装日志 ${i}: ` + "x".repeat(140))].join("\n");
    await push({ report });
    const preview = page.locator('[data-part="report-preview"]');
    await preview.getByText("预览即将复制的内容").click();
    const box = await preview.locator("pre").evaluate((el) => ({ h: el.clientHeight, sh: el.scrollHeight, sw: el.scrollWidth, w: el.clientWidth }));
    assert.ok(box.h <= 160 && box.sh > box.h, "tall reports scroll inside 160 px");
    assert.ok(box.sw <= box.w, "long lines wrap");
    await screens("settings");
    await preview.getByText("预览即将复制的内容").click();
    assert.deepEqual(errors, []);
  });
});

const prompt = (id, name, content, enabled = false) => ({ id, name, content, enabled, updatedAt: "2026-12-01T08:00:00Z" });

describe("prompts page", () => {
  test("typing stops at 80 characters; while saving everything waits; the saved prompt lists", async () => {
    const list = [
      prompt("p1", "学术语气", "用学术语气回答，引用要给出处。\n第二行", true),
      prompt("p2", "简短回答", "\n回答不超过三句"),
      prompt("p3", "一个很长很长的名字".repeat(6), "很长的预览".repeat(40)),
    ];
    await push({ prompts: { claude: list } });
    await go("prompts");
    assert.deepEqual((await sent("prompts-list")).at(-1), { action: "prompts-list", agent: "claude", confirm: false });
    await page.getByRole("button", { name: "新建提示词" }).click();
    const name = page.getByLabel("提示词名称");
    await name.click();
    await page.keyboard.type("规".repeat(85));
    assert.equal(await name.inputValue(), "规".repeat(80));
    await name.fill("  每日总结  ");
    await page.getByLabel("提示词内容").fill("每天结束时总结今天做了什么\n并列出明天的计划");
    await screens("prompts-editor");
    await page.evaluate(() => window.__pages.hold.add("prompt-save"));
    await replies({ "prompt-save": { prompts: { claude: [...list, prompt("p4", "  每日总结  ", "每天结束时总结今天做了什么")] } } });
    await page.getByRole("button", { name: "保存" }).click();
    await page.waitForFunction(() => window.__pages.held.length === 1);
    assert.equal(await name.isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "保存" }).isDisabled(), true);
    assert.equal(await page.locator('[data-prompt="p2"]').getByRole("button", { name: "删除" }).isDisabled(), true);
    await page.evaluate(() => window.__release());
    assert.deepEqual((await sent("prompt-save")).at(-1), { action: "prompt-save", agent: "claude", confirm: false, name: "  每日总结  ", content: "每天结束时总结今天做了什么\n并列出明天的计划" });
    await page.getByLabel("提示词名称").waitFor({ state: "detached" });
    assert.equal(await page.locator('[data-prompt="p4"]').count(), 1);
    await page.evaluate(() => window.__pages.hold.clear());
    await screens("prompts-list");
    await push({ prompts: { claude: [] } });
    await screens("prompts-empty");
    assert.deepEqual(errors, []);
  });
});

const mcpServer = (id, extra = {}) => ({ id, name: id, type: "stdio", command: "npx", args: [], enabled: false, ...extra });

describe("MCP page", () => {
  test("Enter in a single-line field saves once ready; the type switch keeps the text; a bad line stops the save", async () => {
    const list = [
      mcpServer("filesystem", { enabled: true, args: ["-y", "@modelcontextprotocol/server-filesystem", "/home/lin/Quorvantix工作区/很长很长的路径/再长一点/还要更长"] }),
      mcpServer("search", { type: "sse", url: "https://mcp.example.com/sse", headers: { Authorization: "" } }),
      mcpServer("dup", { conflict: true, type: "http", url: "https://dup.example.com/mcp" }),
      mcpServer("mine", { external: true, enabled: true, command: "uvx", args: ["mine"] }),
    ];
    await push({ mcp: { claude: list } });
    await go("mcp");
    assert.equal(await page.getByRole("button", { name: /^启用 ?· dup$/ }).isDisabled(), true);
    assert.equal(await page.locator('[data-server="mine"]').getByRole("button").count(), 0);
    await screens("mcp-list");

    await page.getByRole("button", { name: "添加 MCP 服务" }).click();
    const name = page.getByLabel("名称", { exact: true });
    await name.fill("notes");
    await page.getByLabel("命令").fill("npx");
    await page.getByLabel("参数（每行一个）").fill("  -y  \n\n@notes/mcp\n");
    await page.getByLabel("环境变量（每行一个 名称=值）").fill("NOTES_DIR=/home/lin/notes\nTOKEN");
    const types = page.getByRole("group", { name: "连接方式" });
    await types.getByRole("button", { name: "SSE" }).click();
    assert.equal(await page.getByLabel("地址").getAttribute("placeholder"), "https://example.com/sse");
    await types.getByRole("button", { name: "本地命令" }).click();
    assert.equal(await page.getByLabel("命令").inputValue(), "npx");
    const before = (await sent("mcp-save")).length;
    await page.getByLabel("命令").press("Enter");
    await page.getByRole("alert").waitFor();
    assert.equal(await page.getByRole("alert").textContent(), "环境变量“TOKEN”要写成 名称=值");
    assert.equal((await sent("mcp-save")).length, before);
    await screens("mcp-form-error");
    await page.getByLabel("环境变量（每行一个 名称=值）").fill("NOTES_DIR=/home/lin/notes\nTOKEN=a=b");
    await replies({ "mcp-save": { mcp: { claude: [...list, mcpServer("notes", { args: ["-y", "@notes/mcp"], env: { NOTES_DIR: "", TOKEN: "" } })] } } });
    await page.getByLabel("命令").press("Enter");
    await name.waitFor({ state: "detached" });
    assert.deepEqual((await sent("mcp-save")).at(-1), {
      action: "mcp-save",
      agent: "claude",
      confirm: false,
      mcp: { id: "", name: "notes", type: "stdio", command: "npx", args: ["-y", "@notes/mcp"], env: { NOTES_DIR: "/home/lin/notes", TOKEN: "a=b" } },
    });

    // Editing shows names only; the form edits a saved server.
    await page.getByRole("button", { name: /^编辑 ?· notes$/ }).click();
    assert.equal(await page.getByLabel("环境变量（每行一个 名称=值）").inputValue(), "NOTES_DIR=\nTOKEN=");
    await screens("mcp-form-edit");
    await page.getByRole("button", { name: "取消" }).click();
    await push({ mcp: { claude: [] } });
    await screens("mcp-empty");
    assert.deepEqual(errors, []);
  });
});

const skill = (dir, extra = {}) => ({ dir, name: dir, enabled: false, managed: true, ...extra });
const item = (id, slug, extra = {}) => ({
  id,
  slug,
  title: slug,
  category: "research",
  tier: "free",
  summary: "",
  supported_agents: [],
  install_command: "",
  has_install_command: false,
  has_zip: true,
  zip_size_bytes: 1024,
  zip_sha256: "",
  has_preset: false,
  unlocked: true,
  install_count: 0,
  sort_order: id,
  created_at: 1_760_000_000 + id,
  updated_at: 0,
  ...extra,
});
const skillCatalog = {
  categories: [
    { id: "research", label: "科研" },
    { id: "office", label: "办公" },
  ],
  items: [
    item(1, "paper-writer", { title: "论文写作", tier: "premium", unlocked: true, summary: "按期刊格式写论文，自动整理参考文献。", install_command: "npx quorvantix-skill add paper-writer", install_count: 25_600 }),
    item(2, "pdf-reader", { title: "PDF 精读", summary: "逐段读懂 PDF 论文并做笔记。", install_command: "npx quorvantix-skill add pdf-reader", install_count: 9_999, supported_agents: ["claude"] }),
    item(3, "excel-pro", { title: "表格高手", tier: "premium", unlocked: false, category: "office", summary: "数据透视、公式与图表。", install_command: "secret", install_count: 1_500 }),
    item(4, "lit-search", { title: "文献检索", summary: "检索并筛选文献。", install_count: 0 }),
  ],
  entitlement: { authenticated: true, paid_fen: 0, threshold_fen: 10_000, is_team_member: false, premium_unlocked: false },
};

describe("Skills page", () => {
  test("nothing connected: the connect card alone, no catalog controls, no catalog load", async () => {
    const statuses = await page.evaluate(() => window.__standIn.state.statuses);
    await push({ statuses: statuses.map((r) => ({ ...r, state: "none", configured: false })), skills: { claude: [] }, skillCatalog });
    const loads = (await sent("skills-catalog-load")).length;
    await go("skills");
    const section = page.getByRole("region", { name: "官方 Skill 广场" });
    await section.getByText("接上助手后即可从官方广场一键安装 Skill").waitFor();
    assert.equal(await section.getByRole("searchbox").count(), 0);
    assert.equal(await section.getByRole("group", { name: "排序方式" }).count(), 0);
    assert.equal(await section.getByRole("button", { name: "刷新广场" }).count(), 0);
    assert.equal((await sent("skills-catalog-load")).length, loads);
    await screens("skills-disconnected");
    await push({ statuses });
  });

  test("the catalog: popular ranks, install by slug, the copy and its fallback", async () => {
    await push({
      skills: {
        claude: [
          skill("pdf-reader", { enabled: true, description: "逐段读懂 PDF 论文并做笔记。" }),
          skill("notes", { description: "把会议记录整理成纪要" }),
          skill("paper-helper", { conflict: true }),
          skill("loose", { managed: false }),
          skill("odd", { managed: false, unsupported: "缺少 SKILL.md，暂不能纳入管理" }),
        ],
      },
      skillCatalog,
    });
    await go("skills");
    const row = (slug) => page.locator(`[data-item="${slug}"]`);
    await row("paper-writer").waitFor();
    await page.getByRole("group", { name: "排序方式" }).getByRole("button", { name: "热门" }).click();
    const ranks = await page.locator("[data-item]").evaluateAll((rows) => rows.map((r) => [r.dataset.item, r.querySelector('[data-part="rank"]')?.textContent ?? ""]));
    assert.deepEqual(ranks, [["paper-writer", "#1"], ["pdf-reader", "#2"], ["excel-pro", "#3"], ["lit-search", ""]]);
    assert.equal(await row("excel-pro").getByText("secret").count(), 0);
    assert.equal(await row("pdf-reader").getByRole("button", { name: /一键安装/ }).count(), 0);
    await screens("skills-catalog");

    await page.getByRole("searchbox", { name: "搜索官方 Skill" }).fill("PDF");
    assert.deepEqual(await page.locator("[data-item]").evaluateAll((rows) => rows.map((r) => r.dataset.item)), ["pdf-reader"]);
    await page.getByRole("searchbox", { name: "搜索官方 Skill" }).fill("");

    // Copy through the page's own clipboard, then without one.
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
    await row("paper-writer").getByRole("button", { name: /复制命令/ }).click();
    await row("paper-writer").getByRole("button", { name: /已复制/ }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "npx quorvantix-skill add paper-writer");
    await row("paper-writer").getByRole("button", { name: /复制命令/ }).waitFor({ timeout: 4000 });
    await page.evaluate(() => Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true }));
    await row("pdf-reader").getByRole("button", { name: /复制命令/ }).click();
    const notice = page.locator('[data-part="copy-notice"]');
    assert.equal(await notice.textContent(), "请手动复制：npx quorvantix-skill add pdf-reader");
    assert.equal(await row("pdf-reader").getByRole("button", { name: /已复制/ }).count(), 0);
    await screens("skills-copy-fallback");

    await page.evaluate(() => window.__pages.hold.add("skill-install-remote"));
    await replies({ "skill-install-remote": { view: { screen: "home", agent: "claude", notice: "已一键安装并启用 Skill（lit-search），新开的会话会自动加载。" } } });
    const install = row("lit-search").getByRole("button", { name: /一键安装/ });
    await install.click();
    await page.waitForFunction(() => window.__pages.held.length === 1);
    // The busy button keeps its place and shows only the spinner.
    assert.equal(await row("lit-search").locator('[data-slot="button"][aria-busy="true"]').count(), 1);
    assert.equal(await page.getByRole("button", { name: "从 zip 导入" }).isDisabled(), true);
    await page.evaluate(() => window.__release());
    assert.deepEqual((await sent("skill-install-remote")).at(-1), { action: "skill-install-remote", agent: "claude", confirm: false, skillDir: "lit-search" });
    await page.locator('[data-slot="notice-toast"]').getByText(/已一键安装并启用 Skill（lit-search）/).waitFor();
    await page.evaluate(() => window.__pages.hold.clear());
    assert.deepEqual(errors, []);
  });
});

