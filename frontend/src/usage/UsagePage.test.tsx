import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { FakeShell, flush, state } from "../testing/fake-shell";
import { PageShellProvider } from "../shell/context";
import { PageShellStore } from "../shell/store";
import { initI18n } from "../i18n";
import { Frame } from "../frame/Frame";
import type { DesktopState, UsageSnapshot } from "../contracts";
import { UsagePage } from "./UsagePage";
import { cellTip } from "./HeatMap";
import { buildHeatMap } from "./derive";

const snapshot = (range: string, patch: Partial<UsageSnapshot> = {}): UsageSnapshot => ({
  range,
  costCny: range === "7d" ? "86.40" : "1.20",
  requests: 400,
  tokens: 2_500_000,
  promptTokens: 1250,
  completionTokens: 999,
  heatmap: [],
  logs: [],
  ...patch,
});

let shell: FakeShell;
let store: PageShellStore;

beforeEach(async () => {
  initI18n();
  shell = new FakeShell();
  store = new PageShellStore(shell, { focusTarget: new EventTarget() as unknown as Window });
  shell.auto = (cmd) => (cmd === "desktop_state" ? state({ revision: 1 }) : undefined);
  render(
    <PageShellProvider store={store}>
      <Frame />
    </PageShellProvider>,
  );
  await act(flush);
  shell.auto = undefined;
});
afterEach(() => store.stop());

const figures = () => [...document.querySelectorAll('[data-slot^="stat-"] [data-part="figure"]')].map((e) => e.textContent);
const feet = () => [...document.querySelectorAll('[data-slot^="stat-"] [data-part="foot"]')].map((e) => e.textContent);
const pressed = () => within(screen.getByRole("group", { name: "统计时间范围" })).getByRole("button", { pressed: true }).textContent;
const answer = async (outcome: DesktopState | string) =>
  act(async () => {
    const call = shell.last("usage-load");
    if (typeof outcome === "string") call.reject(outcome);
    else call.resolve(outcome);
    await flush();
  });
const pick = (label: string) => act(() => fireEvent.click(within(screen.getByRole("group", { name: "统计时间范围" })).getByRole("button", { name: label })));

describe("usage page", () => {
  it("a 7d snapshot held while 30d loads: dashes and loading feet, then 7d again when 30d fails", async () => {
    act(() => store.goToPage("usage"));
    expect(shell.last("usage-load").args).toEqual({ action: "usage-load", confirm: false, range: "24h" });
    await answer(state({ revision: 2, usage: snapshot("24h") }));
    await pick("7天");
    await answer(state({ revision: 3, usage: snapshot("7d") }));
    expect(figures()).toEqual(["¥86.40", "2.50M", "400"]);
    expect(feet()).toEqual(["按当前工作区实际计费汇总", "输入 1.3K · 输出 999", "平均每次 6.3K tokens"]);
    await pick("30天");
    expect(pressed()).toBe("30天");
    expect(figures()).toEqual(["—", "—", "—"]);
    expect(feet()).toEqual(["正在读取该周期数据……", "正在读取……", "正在读取……"]);
    await answer("用量数据格式异常，请稍后再试");
    expect(pressed()).toBe("7天");
    expect(figures()).toEqual(["¥86.40", "2.50M", "400"]);
    expect(document.querySelector('[data-banner="error"]')?.textContent).toBe("用量数据格式异常，请稍后再试");
  });

  it("takes the range the engine answered with, and the selected range loads again when picked", async () => {
    act(() => store.goToPage("usage"));
    await answer(state({ revision: 2, usage: snapshot("24h") }));
    await pick("90天");
    // An engine that does not know a range answers for 24h.
    await answer(state({ revision: 3, usage: snapshot("24h") }));
    expect(pressed()).toBe("24小时");
    await pick("24小时");
    expect(shell.calls.filter((c) => c.args.action === "usage-load").map((c) => c.args.range)).toEqual(["24h", "90d", "24h"]);
  });

  it("a refresh after a failed load: the log reads as loading, and the figures come without the old banner", async () => {
    act(() => store.goToPage("usage"));
    const log = () => screen.getByRole("region", { name: "最近请求日志" }).querySelector('[data-slot="table-empty"]')?.textContent;
    expect(log()).toBe("正在读取请求记录……");
    await answer("暂时读不到用量记录，请稍后再试");
    expect(document.querySelector('[data-banner="error"]')?.textContent).toBe("暂时读不到用量记录，请稍后再试");
    expect(log()).toContain("该时间段暂无请求记录");
    await act(() => fireEvent.click(screen.getByRole("button", { name: "刷新数据" })));
    expect(log()).toBe("正在读取请求记录……");
    await answer(state({ revision: 2, usage: snapshot("24h") }));
    expect(figures()).toEqual(["¥1.20", "2.50M", "400"]);
    expect(document.querySelector('[data-banner="error"]')).toBeNull();
  });

  it("no snapshot of the range and nothing loading: dashes, the empty feet and the log's empty state", async () => {
    act(() => store.goToPage("usage"));
    await answer(state({ revision: 2 }));
    // A snapshot of another range, pushed by the engine on its own.
    const logs = [{ id: 1, createdAt: 1, model: "m", promptTokens: 1, completionTokens: 1, costCny: "0.01", useTimeMs: 1 }];
    await act(async () => shell.emit("desktop_progress", state({ revision: 3, usage: snapshot("7d", { logs }) })));
    expect(pressed()).toBe("24小时");
    expect(figures()).toEqual(["—", "—", "—"]);
    expect(feet()).toEqual(["该周期暂无可用数据", "暂无数据", "暂无数据"]);
    const log = screen.getByRole("region", { name: "最近请求日志" });
    expect(within(log).getByText("暂无记录")).toBeTruthy();
    const empty = log.querySelector('[data-slot="table-empty"] td')!;
    expect(empty.getAttribute("colspan")).toBe("5");
    expect(empty.textContent).toBe("该时间段暂无请求记录在 Claude Code 或 Codex 中发出对话后，这里会自动展示模型、Token 与费用明细。");
  });

  it("a state push that changes nothing keeps every node of the page, so a screen reader keeps its place", async () => {
    const logs = [
      { id: 1, createdAt: 1765800000, model: "claude-sonnet-4-5", promptTokens: 100000, completionTokens: 23500, costCny: "3.20", useTimeMs: 2300 },
      { id: 2, createdAt: 1765800100, model: "glm-4.6", promptTokens: 10, completionTokens: 2, costCny: "0.01", useTimeMs: 800 },
    ];
    const heatmap = [
      { date: "2026-12-14", requests: 30, tokens: 90000, costCny: "2.20" },
      { date: "2026-12-15", requests: 12, tokens: 33500, costCny: "1.00" },
    ];
    const shown = state({ revision: 2, usage: snapshot("24h", { logs, heatmap }) });
    act(() => store.goToPage("usage"));
    await answer(shown);
    const page = document.querySelector('[data-slot="usage-page"]')!;
    const rows = [...page.querySelectorAll("tr")];
    expect(rows.length).toBe(3);
    const before = [...document.body.querySelectorAll("*")];
    const changed: string[] = [];
    const watch = new MutationObserver((records) => {
      for (const r of records) {
        const where = (r.target as Element).outerHTML?.slice(0, 80) ?? r.target.textContent;
        if (r.removedNodes.length) changed.push("removed from " + where);
        if (r.addedNodes.length) changed.push("added to " + where);
      }
    });
    watch.observe(document.body, { subtree: true, childList: true });
    // Each state line reaches the page as a new object parsed from its text,
    // equal to the last one but for the revision.
    for (const revision of [3, 4]) {
      await act(async () => shell.emit("desktop_progress", { ...JSON.parse(JSON.stringify(shown)), revision }));
    }
    changed.push(...watch.takeRecords().map((r) => "pending change of " + r.type));
    watch.disconnect();
    expect(changed).toEqual([]);
    const after = [...document.body.querySelectorAll("*")];
    expect(after.length).toBe(before.length);
    expect(after.filter((e, i) => e !== before[i]).map((e) => e.outerHTML.slice(0, 80))).toEqual([]);
    expect(rows.every((r) => r.isConnected)).toBe(true);
  });
});

describe("the service out of reach", () => {
  const offline = (patch: Partial<DesktopState>) =>
    state({
      revision: 5,
      statuses: [
        { installed: true, configured: true, running: false, agent: "claude", name: "Claude Code", badge: "暂时用不了", state: "offline", button: "一键修好", action: "fix" },
        { installed: true, configured: false, running: false, agent: "codex", name: "Codex", badge: "还没接", state: "none", button: "", action: "" },
      ],
      ...patch,
    });
  const catalog = { enabled: true, version: 1, agent: "claude", tier: "default", default_model: "sonnet", models: [{ id: "sonnet", display_name: "Sonnet", vendor: "Anthropic" }] };
  it.each([
    ["usage", "held figures", offline({ usage: snapshot("24h") }), "暂时连不上服务，下面是上次读到的用量，可能不是最新的。", "¥1.20"],
    ["usage", "nothing read yet", offline({}), "暂时连不上服务，还没能读到用量。", "—"],
    ["models", "a held catalog", offline({ catalogs: { claude: catalog } }), "暂时连不上服务，下面是上次读到的模型清单，可能不是最新的。", "共 1 个可用模型"],
    ["models", "nothing read yet", offline({}), "暂时连不上服务，还没能读到模型清单。", "共 0 个可用模型"],
  ] as const)("%s with %s: the banner says what is shown beside it, and offers to try again rather than to connect", async (page, _what, pushed, title, shown) => {
    act(() => store.goToPage(page));
    await act(async () => shell.emit("desktop_progress", pushed));
    const banner = document.querySelector('[data-banner="unreachable"]');
    expect(banner?.textContent).toContain(title);
    expect(screen.getByRole("button", { name: "重试" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "前往首页接上" })).toBeNull();
    expect(document.querySelector("main")?.textContent).toContain(shown);
  });
});

describe("heat map", () => {
  it("an empty list: every cell is level 0 and says it had no calls", () => {
    render(<UsagePage usage={snapshot("24h")} range="24h" loading={false} connected onRange={() => {}} onRefresh={() => {}} onGoHome={() => {}} />);
    const cells = [...document.querySelectorAll('[role="gridcell"]')];
    expect(cells).toHaveLength(371);
    expect(new Set(cells.map((c) => c.getAttribute("data-level")))).toEqual(new Set(["0"]));
    expect(cells[0].getAttribute("aria-label")).toBe(cells[0].getAttribute("data-date") + " 0 次请求");
    expect(buildHeatMap([]).weeks.flat().every((c) => cellTip(c) === c.date + " · 暂无调用")).toBe(true);
  });

  it("a busy day's tooltip gives requests, tokens and cost", () => {
    const [cell] = buildHeatMap([{ date: "2026-12-01", requests: 12, tokens: 1250, costCny: "0.30" }], new Date(2026, 11, 1)).weeks.flat().filter((c) => c.requests);
    expect(cellTip(cell)).toBe("2026-12-01 · 12 次请求 · 1.3K tokens · ¥0.30");
  });

  it("keys move the focus by day and week, clamped at the grid's edges", () => {
    render(<UsagePage usage={snapshot("24h")} range="24h" loading={false} connected onRange={() => {}} onRefresh={() => {}} onGoHome={() => {}} />);
    const cell = (i: number) => document.querySelector(`[data-index="${i}"]`) as HTMLElement;
    const steps: [string, number, number][] = [
      ["ArrowLeft", 0, 0],
      ["ArrowUp", 0, 0],
      ["ArrowRight", 0, 7],
      ["ArrowDown", 13, 14],
      ["End", 14, 370],
      ["ArrowRight", 366, 370],
      ["ArrowDown", 370, 370],
      ["Home", 200, 0],
    ];
    for (const [key, from, to] of steps) {
      const event = fireEvent.keyDown(cell(from), { key });
      expect([key, document.activeElement]).toEqual([key, cell(to)]);
      expect(event).toBe(false); // the default action is suppressed
      expect([...document.querySelectorAll('[role="gridcell"][tabindex="0"]')]).toEqual([cell(to)]);
    }
    expect(fireEvent.keyDown(cell(0), { key: "a" })).toBe(true);
  });
});
