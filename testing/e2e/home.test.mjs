// The home screen in a real browser: the built page with the stand-in for
// the shell's commands, fed small fixture states. Screenshots of every
// fixture, light and dark, land in the build folder for a person to look at.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, serve } from "./lib/server.mjs";
import { fixtures, holdScript } from "./lib/home-fixtures.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const shots = join(process.env.QV_BUILD_DIR ?? join(repo, "build/dev"), "page-screens");
const standIn = readFileSync(join(here, "lib/stand-in.js"), "utf8");

let browser, server, context, page;
const errors = [];

before(async () => {
  mkdirSync(shots, { recursive: true });
  server = await serve(join(repo, "frontend/dist"));
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1100, height: 820 }, colorScheme: "light", reducedMotion: "reduce" });
  await context.addInitScript(standIn);
  await context.addInitScript(holdScript);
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
const calls = () => page.evaluate(() => window.__standIn.calls);
const actions = async (name) => (await calls()).filter((c) => c.command === "desktop_action" && (!name || c.args.action === name));
const card = (name) => page.getByRole("article", { name });
const texts = (loc) => loc.evaluateAll((els) => els.map((e) => e.textContent.trim()));

async function show(name) {
  await push(fixtures[name]);
  await page.waitForFunction(() => !document.querySelector('[data-banner="first-load"]'));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// The window sizes a person uses: roomy, small, and the smallest the shell allows.
const SIZES = [
  [1280, 800],
  [900, 600],
  [680, 560],
];

// Shots at each size as the window shows it, then one grown to the whole
// main column so nothing is cut off; light and dark each.
async function screens(name) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, scheme === "dark");
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => (document.querySelector("main").scrollTop = 0));
      await page.screenshot({ path: join(shots, `home-${name}-${width}x${height}-${scheme}.png`) });
    }
    await page.setViewportSize({ width: 1100, height: 820 });
    const tall = await page.evaluate(() => document.querySelector("main").scrollHeight);
    await page.setViewportSize({ width: 1100, height: Math.max(820, Math.ceil(tall)) });
    await page.screenshot({ path: join(shots, `home-${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 1100, height: 820 });
}

// The faces that drew a node's text (family, PostScript name), as the browser reports them.
async function facesOf(selector) {
  const cdp = await context.newCDPSession(page);
  try {
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    assert.ok(nodeId, selector);
    await cdp.send("CSS.enable");
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    return fonts.map((f) => f.postScriptName);
  } finally {
    await cdp.detach();
  }
}

describe("home screen fixtures", () => {
  test("a fresh machine: both cards offer the install, Claude Code first and recommended", async () => {
    await show("fresh");
    const claude = card("Claude Code");
    const codex = card("Codex");
    assert.equal(await claude.getByText("推荐先装").count(), 1);
    assert.equal(await codex.getByText("推荐先装").count(), 0);
    const main = (c) => c.locator('[data-part="agent-primary"]');
    assert.deepEqual([await main(claude).getAttribute("data-variant"), await main(codex).getAttribute("data-variant")], ["primary", "tertiary"]);
    assert.deepEqual(await texts(page.locator('[data-part="agent-primary"]')), ["安装应用 · Claude Code", "安装应用 · Codex"]);
    assert.equal(await page.getByRole("region", { name: "今日用量概览" }).count(), 0);
    assert.equal(await page.locator('[data-slot="balance"]').textContent(), "接上后查看余额");
    await main(claude).click();
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.args?.action === "install-suite"));
    assert.deepEqual((await actions("install-suite")).at(-1).args, { action: "install-suite", agent: "claude", confirm: false });
    await screens("fresh");
  });

  for (const which of ["personal", "team"]) {
    test(`both agents connected (${which} workspace)`, async () => {
      await show(which);
      const trigger = page.locator('[data-slot="workspace-trigger"]');
      assert.equal(await trigger.getAttribute("aria-label"), which === "team" ? "工作区菜单：研究组" : "工作区菜单：个人工作区");
      assert.equal(await trigger.locator("[data-icon]").getAttribute("data-icon"), which === "team" ? "team" : "person");
      const claude = card("Claude Code");
      assert.equal(await claude.getByRole("button", { name: /打开桌面版/ }).count(), 1);
      assert.equal(await claude.locator('[data-part="agent-primary"]').getAttribute("data-variant"), "tertiary");
      assert.deepEqual(await texts(claude.getByRole("group", { name: "选择国产平替模型" }).getByRole("button")), ["kimi-k2", "glm-4.6", "qwen3-coder", "deepseek-v3"]);
      assert.equal(await card("Codex").getByRole("button", { name: /安装桌面版/ }).count(), 1);
      const usage = page.getByRole("region", { name: "今日用量概览" });
      assert.match(await usage.textContent(), /花费 ¥3\.27.*请求 1,284 次.*Tokens 2\.35M/);
      // The current folder is the default one: no "恢复默认", a menu of the other two.
      const folder = page.getByRole("region", { name: "命令行工作目录" });
      assert.equal(await folder.getByRole("button", { name: "恢复默认" }).count(), 0);
      await folder.getByRole("button", { name: /最近目录/ }).click();
      // The menu mounts its panel in an effect after the press, not within
      // it, so the click can return before the panel is there; its items
      // come with it.
      const items = page.locator('[data-slot="dropdown-content"][data-state="open"] [data-slot="menu-item"] span.col-start-1:not([aria-hidden])');
      await items.first().waitFor();
      assert.deepEqual(await texts(items), ["a/proj", "b/proj", "恢复默认工作区"]);
      await page.keyboard.press("Escape");
      await page.waitForSelector('[data-slot="popup-shield"]', { state: "detached" });
      const low = page.locator('[data-banner="low-balance"]');
      assert.equal(await low.count(), which === "team" ? 1 : 0);
      await screens(which);
    });
  }

  test("installs in progress: a working agent keeps its launch, a new one shows the spinner", async () => {
    await show("installing");
    const claude = card("Claude Code");
    const codex = card("Codex");
    const launch = claude.locator('[data-part="agent-primary"]');
    assert.equal(await launch.isEnabled(), true);
    assert.equal(await launch.getAttribute("data-variant"), "primary");
    assert.equal(await claude.getByText("来源：官方安装包").count(), 1);
    assert.equal(await claude.locator('[aria-current="step"]').textContent(), "下载");
    assert.equal(await codex.locator('[data-part="agent-primary"]').getAttribute("aria-busy"), "true");
    assert.equal(await codex.locator('[aria-current="step"]').textContent(), "校验");
    assert.equal(await codex.getByText("来源：国内镜像").count(), 1);
    await codex.getByRole("button", { name: "取消安装 · Codex" }).click();
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.args?.action === "cancel-install"));
    assert.deepEqual((await actions("cancel-install")).at(-1).args, { action: "cancel-install", agent: "codex", confirm: false });
    await screens("installing");
  });

  test("an install failure: banner with its code, task strip with retry and diagnostics", async () => {
    await show("failure");
    const codex = card("Codex");
    const banner = codex.locator('[data-slot="banner"]');
    assert.match(await banner.textContent(), /下载超时，请检查网络后重试.*错误码：ETIMEDOUT/);
    const strip = codex.locator('[data-slot="task-strip"]');
    assert.equal(await strip.getAttribute("role"), "alert");
    assert.match(await strip.textContent(), /命令行工具没装上（错误码：ETIMEDOUT）/);
    await strip.getByRole("button", { name: "查看诊断 · Codex" }).click();
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.args?.action === "support"));
    assert.deepEqual((await actions("support")).at(-1).args, { action: "support", confirm: false });
    await screens("failure");
  });

  test("an engine failure: its text in the error banner and every action control disabled", async () => {
    await show("engineDown");
    assert.equal(await page.locator('[data-banner="error"]').textContent(), "客户端服务意外停止，请关闭后重新打开。");
    const enabled = await page
      .locator('main button:not([disabled]), aside [data-slot="balance"] ~ div button:not([disabled])')
      .evaluateAll((els) => els.map((e) => e.textContent.trim()));
    // Only navigation-free reading remains: "查看全部日志" never locks.
    assert.deepEqual(enabled, ["查看全部日志"]);
    assert.equal(await page.locator('[data-slot="workspace-trigger"]').isDisabled(), true);
    await screens("engine-failure");
  });
});

describe("header, banners and dialogs", () => {
  test("the client update dialog opens from the version line and gives the focus back on Escape", async () => {
    await show("personal");
    await page.evaluate(() => (window.__home.update = { available: true, version: "0.3.0", notes: "修复若干问题" }));
    const line = page.locator('[data-part="version-line"]');
    await line.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByTestId("update-dialog");
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("heading").textContent(), "更新至 0.3.0");
    assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), "focus moves into the dialog");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-part") === "version-line");
    assert.match(await line.textContent(), /有更新/);
  });

  test("the banners stand in their fixed order", async () => {
    await push({ version: "0.2.0-test.3", balance: { text: "¥3.00", low: true }, view: { screen: "working", busy: true, cancellable: true, line: "正在安装 Codex……" } });
    await page.waitForSelector('[data-banner="busy"]');
    await push({ engineError: "客户端服务意外停止" });
    await page.waitForSelector('[data-banner="error"]');
    // The busy banner lies over the top of the column, apart from the stack.
    const order = await page.locator('[data-slot="banners"] [data-banner]').evaluateAll((els) => els.map((e) => e.dataset.banner));
    assert.deepEqual(order, ["test-build", "client-update", "low-balance", "error"]);
    assert.equal(await page.locator('[data-slot="busy-overlay"] [data-banner="busy"]').count(), 1);
    assert.equal(await page.locator('[data-banner="busy"]').getByRole("button").textContent(), "取消安装");
    await screens("banners");
  });

  test("全部更新 sends its requests one after another", async () => {
    await show("personal");
    await push({ tools: [{ ...fixtures.personal.tools[0], updateAvailable: true }, { ...fixtures.personal.tools[1], updateAvailable: true }] });
    await page.evaluate(() => window.__home.hold.add("update-tool"));
    const before = (await actions("update-tool")).length;
    await page.getByRole("button", { name: "全部更新" }).click();
    await page.waitForFunction((n) => window.__standIn.calls.filter((c) => c.args?.action === "update-tool").length === n + 1, before);
    await page.waitForTimeout(150);
    assert.equal((await actions("update-tool")).length, before + 1, "the second waits for the first reply");
    await page.evaluate(() => window.__release());
    await page.waitForFunction((n) => window.__standIn.calls.filter((c) => c.args?.action === "update-tool").length === n + 2, before);
    await page.evaluate(() => window.__release());
    assert.deepEqual((await actions("update-tool")).slice(before).map((c) => c.args.agent), ["claude", "codex"]);
    await page.evaluate(() => window.__home.hold.clear());
  });

  test("the operation dialog by keyboard: Tab to the main button, Enter acts, Escape dismisses and returns the focus", async () => {
    await show("personal");
    const check = page.getByRole("button", { name: "检查连接 · Claude Code" });
    await check.focus();
    await push({ view: { screen: "error", agent: "claude", line: "连接凭证已失效", action: "retry", button: "重新接上" } });
    const dialog = page.getByTestId("operation-dialog");
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("heading").textContent(), "还差一步");
    const names = [];
    for (let i = 0; i < 4 && names.at(-1) !== "重新接上"; i++) {
      await page.keyboard.press("Tab");
      names.push(await page.evaluate(() => document.activeElement?.textContent?.trim()));
    }
    assert.equal(names.at(-1), "重新接上", `tab order ${names}`);
    const before = (await actions("repair")).length;
    await page.keyboard.press("Enter");
    await page.waitForFunction((n) => window.__standIn.calls.filter((c) => c.args?.action === "repair").length > n, before);
    assert.deepEqual((await actions("repair")).at(-1).args, { action: "repair", agent: "claude", confirm: false });
    // The reply carries the same view: the dialog is back, and Escape closes it.
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(() => window.__standIn.calls.at(-1)?.args?.action === "home");
    await page.waitForFunction(() => document.activeElement?.textContent?.includes("检查连接"));
    assert.deepEqual(errors, []);
  });
});

describe("the window as a person sees it", () => {
  test("bold and semibold text: Chinese takes its bold face, Latin Inter's axes", async () => {
    await show("fresh");
    await page.evaluate(() => document.fonts.ready);
    const cases = [
      // selector, CSS weight, Inter's weight axis, the face of the text
      ["h1", "700", "700", /NotoSansCJKsc-Bold/],
      ['[data-slot="workspace-trigger"] span span', "600", "550", /NotoSansCJKsc-Bold/],
      ['article[aria-label="Claude Code"] h2', "600", "550", /^Inter/],
      ['article[aria-label="Claude Code"] header p', "400", "400", /NotoSansCJKsc-Regular/],
    ];
    for (const [selector, weight, axis, face] of cases) {
      const style = await page.locator(selector).first().evaluate((e) => {
        const cs = getComputedStyle(e);
        return [cs.fontWeight, /"wght" (\d+)/.exec(cs.fontVariationSettings)?.[1]];
      });
      assert.deepEqual(style, [weight, axis], selector);
      const faces = await facesOf(selector);
      assert.ok(faces.some((f) => face.test(f)), `${selector}: ${faces}`);
    }
  });

  test("a kept notice shows once across two general actions, and again for a new connection", async () => {
    const connected = { screen: "home", notice: "Claude Code 已经接上，可以打开使用了。" };
    // No client update on offer: 检查更新 answers in its dialog that the
    // client is up to date, and the dialog is closed again.
    await page.evaluate(() => (window.__home.update = null));
    await push({ ...fixtures.personal, view: connected });
    const toast = page.locator('[data-slot="notice-toast"]');
    await toast.waitFor();
    await toast.getByRole("button", { name: "关闭提示" }).click();
    await toast.waitFor({ state: "detached" });
    for (const name of ["检查更新", "刷新状态与余额"]) {
      const before = (await calls()).length;
      await page.getByRole("button", { name, exact: true }).click();
      await page.waitForFunction((n) => window.__standIn.calls.length > n && !document.querySelector('[data-banner="busy"]'), before);
      await page.waitForTimeout(100);
      assert.equal(await toast.count(), 0, `no toast after ${name}`);
      if (name === "检查更新") {
        const dialog = page.getByTestId("update-dialog");
        await dialog.waitFor();
        assert.match(await dialog.getByRole("heading").textContent(), /已是最新版本/);
        await dialog.getByRole("button", { name: "关闭", exact: true }).click();
        await dialog.waitFor({ state: "detached" });
      }
    }
    await push({ view: { screen: "working", busy: true, line: "正在帮你接上 Claude Code……" } });
    await push({ view: connected });
    await toast.waitFor();
    await toast.getByRole("button", { name: "关闭提示" }).click();
  });

  test("a menu whose items all fit fades none of them", async () => {
    await show("personal");
    await page.locator('[data-slot="workspace-trigger"]').click();
    const viewport = page.locator('[data-slot="dropdown-content"][data-state="open"] [data-radix-scroll-area-viewport]');
    await viewport.waitFor();
    const fade = await viewport.evaluate((e) => {
      const cs = getComputedStyle(e);
      return [e.scrollHeight > e.clientHeight, cs.getPropertyValue("--scroll-fade-top").trim(), cs.getPropertyValue("--scroll-fade-bottom").trim()];
    });
    assert.deepEqual(fade, [false, "0px", "0px"]);
    await page.keyboard.press("Escape");
    await page.waitForSelector('[data-slot="popup-shield"]', { state: "detached" });
  });

  for (const name of ["fresh", "personal", "installing"]) {
    test(`at the smallest window the cards stand in one column, and each card's main action is in view with its card (${name})`, async () => {
      await show(name);
      await page.setViewportSize({ width: 680, height: 560 });
      try {
        const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await frame();
        const boxes = await page.locator('section[aria-label="助手"] > *').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
        assert.equal(boxes.length, 2);
        assert.ok(boxes[1].top >= boxes[0].bottom && boxes[1].left === boxes[0].left && boxes[1].width === boxes[0].width, "one column");
        const main = page.locator("main");
        const targets = [];
        for (const agent of ["claude", "codex"]) {
          // Scrolled to the card's head: the card's own action strip holds
          // its main action at the window's bottom edge.
          await page.locator(`article[aria-label="${agent === "claude" ? "Claude Code" : "Codex"}"]`).evaluate((e) => e.scrollIntoView({ block: "start" }));
          await frame();
          targets.push(...(await lookAt(page.locator(`article[aria-label="${agent === "claude" ? "Claude Code" : "Codex"}"] [data-part="agent-primary"]`))));
        }
        await main.evaluate((e) => (e.scrollTop = 0));
        targets.push(...(await lookAt(page.locator('[data-part="version-line"]'))));
        assert.equal(targets.length, 3);
        for (const t of targets) assert.deepEqual(t, { label: t.label, inside: true, onTop: true, whole: true });
      } finally {
        await page.setViewportSize({ width: 1100, height: 820 });
      }
    });
  }

  test("from a 768 px window the two cards stand side by side", async () => {
    await show("personal");
    await page.setViewportSize({ width: 768, height: 700 });
    try {
      const boxes = await page.locator('section[aria-label="助手"] > *').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
      assert.equal(boxes[0].top, boxes[1].top);
      assert.ok(boxes[1].left >= boxes[0].right);
    } finally {
      await page.setViewportSize({ width: 1100, height: 820 });
    }
  });

  // Where each control is, whether it is on top and whether its text is whole.
  const lookAt = (loc) =>
    loc.evaluateAll((els) =>
          els.map((e) => {
            const r = e.getBoundingClientRect();
            // A disabled button lets the pointer through; for this look it must not.
            e.style.pointerEvents = "auto";
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            e.style.pointerEvents = "";
            return {
              label: e.textContent.trim(),
              inside: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
              // Nothing else is drawn over it, and its text is not cut.
              onTop: !!hit && e.contains(hit),
              whole: e.scrollWidth <= e.clientWidth,
            };
          }),
    );

  test("like a desktop window: labels do not select, select-all outside a field selects nothing, Tab wraps around", async () => {
    await show("personal");
    const selected = () => page.evaluate(() => window.getSelection().toString());
    await page.getByRole("button", { name: "检查连接 · Claude Code" }).dblclick();
    await page.getByText("整理文献、处理数据，把想法一步步做出来。").dblclick();
    assert.equal(await selected(), "");
    await page.keyboard.press("Control+a");
    assert.equal(await selected(), "");
    // A read-only value stays selectable.
    const path = page.locator('section[aria-label="命令行工作目录"] [data-selectable]');
    await path.evaluate((e) => window.getSelection().selectAllChildren(e));
    assert.equal(await selected(), "/home/lin/Quorvantix工作区");
    assert.equal(await path.evaluate((e) => getComputedStyle(e).userSelect), "text");
    // Past the last control the focus comes back to the first, and back again.
    await page.evaluate(() => {
      const list = [...document.querySelectorAll("button, [tabindex], input, a[href]")].filter((e) => e.tabIndex >= 0 && !e.disabled && e.checkVisibility());
      window.__ends = [list[0], list.at(-1)];
      list.at(-1).focus();
    });
    await page.keyboard.press("Tab");
    assert.ok(await page.evaluate(() => document.activeElement === window.__ends[0]), "Tab from the last control reaches the first");
    await page.keyboard.press("Shift+Tab");
    assert.ok(await page.evaluate(() => document.activeElement === window.__ends[1]), "Shift+Tab from the first reaches the last");
  });

  test("keyboard focus stays on the page while a pressed button waits, and comes back after Escape", async () => {
    await show("personal");
    await page.evaluate(() => window.__home.hold.add("check"));
    const check = page.getByRole("button", { name: "检查连接 · Claude Code" });
    await check.focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__home.held.length === 1);
    // The reply brings a screen for the operation dialog; Escape closes it.
    await page.evaluate(() => {
      window.__standIn.push({ view: { screen: "error", agent: "claude", line: "连接凭证已失效", action: "retry", button: "重新接上" } });
      window.__release();
    });
    const dialog = page.getByTestId("operation-dialog");
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body);
    const focused = await page.evaluate(() => document.activeElement.textContent.trim().slice(0, 40));
    assert.match(focused, /检查连接 · Claude Code|^Claude Code/);
    await page.evaluate(() => window.__home.hold.clear());
  });
});

