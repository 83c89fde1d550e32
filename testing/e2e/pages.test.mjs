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
// pushes its patch before the stand-in answers; one listed in holds waits
// until the test releases it.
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
    assert.deepEqual((await sent("prompt-save")).at(-1), { action: "prompt-save", agent: "claude", confirm: false, name: "  每日总结  ", content: "每天结束时总结今天做了什么\n并列出明天的计划" });
    await page.evaluate(() => window.__release());
    await page.getByLabel("提示词名称").waitFor({ state: "detached" });
    assert.equal(await page.locator('[data-prompt="p4"]').count(), 1);
    await page.evaluate(() => window.__pages.hold.clear());
    await screens("prompts-list");
    await push({ prompts: { claude: [] } });
    await screens("prompts-empty");
    assert.deepEqual(errors, []);
  });
});
