// The Models and Usage pages in a real browser: the built page with the
// stand-in for the shell's commands. Screenshots of both pages, light and
// dark, at the usual window size and at the window's minimum size, land in
// the build folder for a person to look at.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, serve } from "./lib/server.mjs";
import { holdScript } from "./lib/home-fixtures.mjs";
import { connected, usage } from "./lib/models-usage-fixtures.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const shots = join(process.env.QV_BUILD_DIR ?? join(repo, "build/dev"), "page-screens");
const standIn = readFileSync(join(here, "lib/stand-in.js"), "utf8");
const SIZES = [
  { name: "1280", width: 1280, height: 800 },
  { name: "680", width: 680, height: 560 },
];

let browser, server, context, page;
const errors = [];

before(async () => {
  mkdirSync(shots, { recursive: true });
  server = await serve(join(repo, "frontend/dist"));
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "light", reducedMotion: "reduce" });
  await context.addInitScript(standIn);
  await context.addInitScript(holdScript);
  page = await context.newPage();
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.url + "/");
  await page.waitForFunction(() => window.__standIn.calls.some((c) => c.command === "desktop_state"));
  await push(connected);
});

after(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  assert.deepEqual(errors, [], "the page threw");
});

const push = (patch) => page.evaluate((p) => window.__standIn.push(p), patch);
const actions = (name) =>
  page.evaluate((n) => window.__standIn.calls.filter((c) => c.command === "desktop_action" && c.args.action === n).map((c) => c.args), name);
const held = () => page.evaluate(() => window.__home.held.length);
const release = () => page.evaluate(() => window.__release());
const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function open(name) {
  await page.locator(`aside nav [data-page="${name}"]`).click();
  await page.waitForSelector(`[data-slot="frame"][data-page="${name}"]`);
}

// Each size and theme; the main column scrolls inside the window, so the
// shot grows the window to the whole column.
async function screens(name) {
  for (const size of SIZES) {
    await page.setViewportSize({ width: size.width, height: size.height });
    await settle();
    const tall = await page.evaluate(() => {
      const main = document.querySelector("main");
      main.scrollTop = 0;
      return main.scrollHeight;
    });
    await page.setViewportSize({ width: size.width, height: Math.max(size.height, Math.ceil(tall)) });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, scheme === "dark");
      await settle();
      await page.screenshot({ path: join(shots, `${name}-${size.name}-${scheme}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 1280, height: 800 });
}

describe("models page", () => {
  test("groups, default banner and cards; selecting a model and going back to the native models", async () => {
    const before = (await actions("catalog-load")).length;
    await open("models");
    await page.waitForSelector('[data-slot="model-card"]');
    const loads = (await actions("catalog-load")).slice(before);
    assert.deepEqual(loads, [{ action: "catalog-load", agent: "claude", confirm: false }]);
    const groups = await page.locator('[data-slot="model-group"]').evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
    assert.deepEqual(groups, ["Anthropic · Claude", "OpenAI · GPT", "Google · Gemini", "DeepSeek · 深度求索", "Zhipu · 智谱 GLM", "Moonshot · Kimi", "Qwen", "其他模型"]);
    const toolbar = await page.locator('[data-slot="models-toolbar"] [data-slot="badge"]').allTextContents();
    assert.deepEqual(toolbar, ["共 10 个可用模型", "省钱线路", "8 家厂商"]);
    const banner = page.locator('[data-slot="models-page"] [data-slot="banner"]');
    assert.match(await banner.textContent(), /^当前默认主模型：kimi-k2（国产省钱模式）在 Claude Code 中无需手动改文件/);
    const kimi = page.locator('[data-slot="model-card"][data-model="kimi-k2"]');
    assert.equal(await kimi.getByText("默认", { exact: true }).count(), 1);
    assert.equal(await kimi.getByRole("button", { name: "设为默认" }).count(), 0);
    assert.equal(await kimi.getByText("256K 上下文").count(), 1);
    assert.equal(await page.locator('[data-model="gemini-2.5-pro"]').getByText("1.0M 上下文").count(), 1);
    assert.equal(await page.locator('[data-model="relay-mini"]').getByText(/上下文/).count(), 0);
    assert.equal(await page.getByRole("group", { name: "复制模型 ID gpt-5" }).count(), 1);
    await screens("models");

    await page.locator('[data-model="gpt-5"]').getByRole("button", { name: "设为默认" }).click();
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.args?.action === "select-model"));
    await banner.getByRole("button", { name: "切回原版 Claude 三档" }).click();
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.args?.action === "select-model").length === 2);
    assert.deepEqual(await actions("select-model"), [
      { action: "select-model", agent: "claude", confirm: false, model: "gpt-5" },
      { action: "select-model", agent: "claude", confirm: false, model: "", mode: "native" },
    ]);
  });

  test("switching to an unconnected Codex shows the connect card and still loads its catalog once", async () => {
    await page.waitForSelector('[data-slot="models-page"] button:has-text("刷新清单"):not([disabled])');
    const before = (await actions("catalog-load")).length;
    await page.getByRole("group", { name: "选择助手" }).getByRole("button", { name: "Codex" }).click();
    await page.getByText("先接上 Codex，即可查看已授权的模型清单").waitFor();
    await page.waitForTimeout(300);
    assert.deepEqual((await actions("catalog-load")).slice(before), [{ action: "catalog-load", agent: "codex", confirm: false }]);
    await screens("models-codex");
    await page.getByRole("group", { name: "选择助手" }).getByRole("button", { name: "Claude Code" }).click();
    await page.waitForSelector('[data-slot="model-card"]');
  });

  test("two loads at once: the first one's failure is dropped and the page syncs until the second ends", async () => {
    await page.waitForSelector('[data-slot="models-page"] button:has-text("刷新清单"):not([disabled])');
    await page.evaluate(() => window.__home.hold.add("catalog-load"));
    await page.evaluate(() => window.__standIn.fail("catalog-load", "暂时读不到可用模型清单，请稍后再试"));
    await page.getByRole("button", { name: "刷新清单" }).click();
    await page.waitForFunction(() => window.__home.held.length === 1);
    await page.evaluate(() => window.__standIn.fail("catalog-load", undefined));
    // Another account signs in: its catalog loads at once.
    await push({ accountLabel: "wu@example.com", walletEpoch: 2 });
    await page.waitForFunction(() => window.__home.held.length === 2);
    assert.equal(await page.getByRole("button", { name: "正在同步" }).isDisabled(), true);
    assert.equal(await release(), true);
    await page.waitForTimeout(200);
    assert.equal(await page.locator('[data-banner="error"]').count(), 0, "the older load's failure is not shown");
    assert.equal(await page.getByRole("button", { name: "正在同步" }).count(), 1, "still syncing for the newer load");
    assert.equal(await release(), true);
    await page.getByRole("button", { name: "刷新清单" }).waitFor();
    assert.equal(await page.locator('[data-banner="error"]').count(), 0);
    assert.equal(await held(), 0);
    await page.evaluate(() => window.__home.hold.clear());
  });
});

describe("usage page", () => {
  test("cards, heat map and log for the held range; another range shows dashes until it loads", async () => {
    await open("usage");
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.args?.action === "usage-load"));
    await page.getByRole("button", { name: "刷新数据" }).waitFor();
    assert.deepEqual((await actions("usage-load")).at(-1), { action: "usage-load", confirm: false, range: "24h" });
    const figures = () => page.locator('[data-slot^="stat-"] [data-part="figure"]').allTextContents();
    const feet = () => page.locator('[data-slot^="stat-"] [data-part="foot"]').allTextContents();
    assert.deepEqual(await figures(), ["¥12.57", "2.35M", "1,284"]);
    assert.deepEqual(await feet(), ["按当前工作区实际计费汇总", "输入 2.20M · 输出 144.7K", "平均每次 1.8K tokens"]);
    assert.equal(await page.locator('[data-slot="heatmap-grid"] [role="gridcell"]').count(), 371);
    const rows = await page.getByRole("region", { name: "最近请求日志" }).locator("tbody tr").evaluateAll((trs) =>
      trs.map((tr) => [...tr.querySelectorAll("td")].slice(1).map((td) => td.textContent)),
    );
    assert.deepEqual(rows.slice(1), [
      ["kimi-k2", "2.50M / 3.1K", "1.5s", "¥1.86"],
      ["gpt-5", "999 / 1.0K", "850ms", "¥0.02"],
      ["claude-haiku-4-5-with-a-rather-long-deployment-name-20251001", "420 / 88", "-", "¥0.00"],
      ["-", "0 / 0", "-", "¥0.00"],
    ]);
    assert.equal(await page.getByText("最新 5 条").count(), 1);
    await screens("usage");

    // 7d held, 30d asked for and failing: dashes and loading feet meanwhile,
    // then 7d again.
    await push({ usage: usage("7d") });
    await page.evaluate(() => window.__home.hold.add("usage-load"));
    await page.evaluate(() => window.__standIn.fail("usage-load", "暂时连不上服务器，没能读取用量记录"));
    await page.getByRole("group", { name: "统计时间范围" }).getByRole("button", { name: "30天" }).click();
    await page.waitForFunction(() => window.__home.held.length === 1);
    assert.deepEqual(await figures(), ["—", "—", "—"]);
    assert.deepEqual(await feet(), ["正在读取该周期数据……", "正在读取……", "正在读取……"]);
    assert.equal(await page.getByRole("button", { name: "30天" }).getAttribute("aria-pressed"), "true");
    await screens("usage-loading");
    await release();
    await page.locator('[data-banner="error"]').waitFor();
    assert.equal(await page.locator('[data-banner="error"]').textContent(), "暂时连不上服务器，没能读取用量记录");
    assert.equal(await page.getByRole("button", { name: "7天" }).getAttribute("aria-pressed"), "true");
    assert.deepEqual(await figures(), ["¥86.40", "48.23M", "9,412"]);
    await page.evaluate(() => {
      window.__home.hold.clear();
      window.__standIn.fail("usage-load", undefined);
    });
  });

  test("arrow keys move through the heat map, clamped at its edges", async () => {
    const grid = page.locator('[data-slot="heatmap-grid"]');
    const focused = () => page.evaluate(() => Number(document.activeElement?.dataset.index ?? -1));
    const tabbable = () => grid.locator('[tabindex="0"]').evaluateAll((els) => els.map((e) => Number(e.dataset.index)));
    assert.deepEqual(await tabbable(), [0]);
    await grid.locator('[data-index="0"]').focus();
    const steps = [
      ["ArrowLeft", 0],
      ["ArrowUp", 0],
      ["ArrowDown", 1],
      ["ArrowRight", 8],
      ["End", 370],
      ["ArrowRight", 370],
      ["ArrowDown", 370],
      ["ArrowUp", 369],
      ["ArrowLeft", 362],
      ["Home", 0],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      assert.equal(await focused(), want, key);
    }
    assert.deepEqual(await tabbable(), [0]);
    await page.keyboard.press("ArrowRight");
    assert.deepEqual(await tabbable(), [7]);
    // The focused cell shows its tooltip; the one it left may still be fading.
    const date = await grid.locator('[data-index="7"]').getAttribute("data-date");
    const tip = page.locator('[data-slot="tooltip"]').filter({ hasText: date });
    await tip.waitFor();
    assert.match(await tip.textContent(), /^\d{4}-\d{2}-\d{2} · (\d+ 次请求 · [\d.]+K? tokens · ¥\d+\.\d{2}|暂无调用)$/);
  });

  test("a hover sweep over every cell moves the tooltip without rendering the grid again", async () => {
    await page.locator("main").evaluate((m) => m.focus());
    const grid = page.locator('[data-slot="heatmap-grid"]');
    await grid.scrollIntoViewIfNeeded();
    const centres = await grid.locator('[role="gridcell"]').evaluateAll((els) =>
      els
        .map((e) => ({ i: Number(e.dataset.index), r: e.getBoundingClientRect() }))
        .sort((a, b) => a.i - b.i)
        .map(({ r }) => [r.x + r.width / 2, r.y + r.height / 2]),
    );
    assert.equal(centres.length, 371);
    await grid.evaluate((g) => {
      window.__mutations = [];
      new MutationObserver((list) => {
        for (const m of list) window.__mutations.push(m.type === "attributes" ? m.attributeName : m.type);
      }).observe(g, { subtree: true, childList: true, attributes: true });
    });
    // The same moves over the page's title, where nothing answers a hover,
    // tell the browser's own cost apart from the map's.
    const sweep = async (points) => {
      const start = performance.now();
      for (const [x, y] of points) await page.mouse.move(x, y);
      return performance.now() - start;
    };
    const plain = await sweep(centres.map(([x]) => [x, 40]));
    const ms = await sweep(centres);
    console.log(
      `heat map hover sweep: 371 cells in ${ms.toFixed(0)} ms (${(ms / 371).toFixed(2)} ms per cell); ` +
        `the same moves over plain text ${plain.toFixed(0)} ms (${(ms / plain).toFixed(1)}x)`,
    );
    const last = await grid.locator('[data-index="370"]').getAttribute("data-date");
    await page.locator('[data-slot="tooltip"]').filter({ hasText: last }).waitFor();
    // Only the hovered cells' tooltip marks change (open state, description,
    // placement); no cell is added, removed, re-styled or taken out of order.
    const kinds = await page.evaluate(() => [...new Set(window.__mutations)]);
    const tooltipMarks = ["data-state", "aria-describedby", "data-radix-popper-side", "data-radix-popper-align"];
    assert.deepEqual(kinds.filter((k) => !tooltipMarks.includes(k)), []);
    await page.mouse.move(1, 1);
  });

  test("without a connected agent: the connect card", async () => {
    await push({ statuses: connected.statuses.map((r) => ({ ...r, state: "none", configured: false })) });
    await page.getByText("接上助手后即可查看用量与日志").waitFor();
    await screens("usage-disconnected");
    await push({ statuses: connected.statuses });
  });
});
