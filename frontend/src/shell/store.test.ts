import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountKey, formatProgress, mergeState, PageShellStore, MESSAGES } from "./store";
import { FakeShell, flush, state } from "../testing/fake-shell";
import type { DesktopState } from "../contracts";

const HOUR = 3_600_000;

let shell: FakeShell;
let store: PageShellStore;
let focus: EventTarget;

// A started store whose first state has arrived.
async function started(first: DesktopState = state({ revision: 1 })) {
  shell.auto = (cmd) => (cmd === "desktop_state" ? first : undefined);
  store.start();
  await flush();
  shell.auto = undefined;
  return store;
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-12-01T12:00:00Z") });
  localStorage.clear();
  shell = new FakeShell();
  focus = new EventTarget();
  store = new PageShellStore(shell, { focusTarget: focus as unknown as Window });
});

afterEach(() => {
  store.stop();
  vi.useRealTimers();
});

describe("merge rule", () => {
  it.each([
    ["nothing held", undefined, { revision: 7 }, 7],
    ["older revision is dropped", { revision: 8 }, { revision: 7 }, 8],
    ["equal revision replaces", { revision: 8, tag: "old" }, { revision: 8, tag: "new" }, "new"],
    ["newer revision replaces", { revision: 8 }, { revision: 9 }, 9],
    ["absent replaces absent", { tag: "old" }, { tag: "new" }, "new"],
    ["absent never replaces 1", { revision: 1 }, { tag: "new" }, 1],
  ])("%s", (_label, held, incoming, expected) => {
    const out = mergeState(held as DesktopState | undefined, incoming as unknown as DesktopState) as unknown as Record<string, unknown>;
    expect(typeof expected === "string" ? out.tag : out.revision).toBe(expected);
  });

  it("keeps an event with revision 8 over a late reply with 7, then takes a reply with 8", async () => {
    await started(state({ revision: 6 }));
    void store.act("refresh");
    shell.emit("desktop_progress", state({ revision: 8, accountLabel: "event" }));
    shell.last("refresh").resolve(state({ revision: 7, accountLabel: "late" }));
    await flush();
    expect(store.getSnapshot().state?.accountLabel).toBe("event");
    void store.act("refresh");
    shell.last("refresh").resolve(state({ revision: 8, accountLabel: "reply" }));
    await flush();
    expect(store.getSnapshot().state?.accountLabel).toBe("reply");
  });
});

describe("account key", () => {
  it("is the five account values, with defaults for absent ones", () => {
    expect(accountKey(undefined)).toBe('[0,"",0,"",""]');
    expect(accountKey(state({ walletEpoch: 3, workspace: { kind: "team", label: "A", teamId: 9 }, accountLabel: "u" }))).toBe(
      '[3,"team",9,"A","u"]',
    );
  });
});

describe("start-up", () => {
  it("listens first, then loads the state; a failure shows the connection message", async () => {
    shell.listen = vi.fn(async () => {
      throw new Error("no bridge");
    });
    store.start();
    await flush();
    expect(shell.calls).toHaveLength(0);
    expect(store.getSnapshot().error).toBe(MESSAGES.connect);
  });

  it("ignores results that arrive after the shell went away", async () => {
    store.start();
    await flush();
    expect(shell.last().command).toBe("desktop_state");
    store.stop();
    shell.last().resolve(state({ revision: 1 }));
    await flush();
    expect(store.getSnapshot().state).toBeUndefined();
  });

  it.each([
    ["no stored check", undefined, true],
    ["checked 23 hours ago", 23 * HOUR, false],
    ["checked 25 hours ago", 25 * HOUR, true],
    ["garbage stored", "soon", true],
  ])("tool and client update checks with %s", async (_label, age, runs) => {
    const stored = age === undefined ? null : typeof age === "string" ? age : String(Date.now() - age);
    if (stored !== null) {
      localStorage.setItem("quorvantix:tool-update-check", stored);
      localStorage.setItem("quorvantix:client-update-check", stored);
    }
    await started();
    vi.advanceTimersByTime(2_999);
    expect(shell.actions()).not.toContain("check-updates");
    vi.advanceTimersByTime(1);
    expect(shell.actions().includes("check-updates")).toBe(runs);
    vi.advanceTimersByTime(2_000);
    const clientChecks = shell.calls.filter((c) => c.command === "check_app_update");
    expect(clientChecks.length).toBe(runs ? 1 : 0);
    if (runs) {
      // A failing client check still postpones the next one by a day.
      clientChecks[0].reject("更新服务暂不可用，当前版本仍可使用");
      await flush();
      expect(Number(localStorage.getItem("quorvantix:client-update-check"))).toBe(Date.now());
      expect(store.getSnapshot().error).toBe("");
    }
  });

  it("remembers the engine's last finished tool check", async () => {
    await started(state({ revision: 1, toolUpdates: { checking: false, checkedAt: "2026-11-30T08:00:00Z" } }));
    expect(localStorage.getItem("quorvantix:tool-update-check")).toBe(String(Date.parse("2026-11-30T08:00:00Z")));
    shell.emit("desktop_progress", state({ revision: 2, toolUpdates: { checking: false, error: "x", checkedAt: "2026-11-30T09:00:00Z" } }));
    expect(localStorage.getItem("quorvantix:tool-update-check")).toBe(String(Date.parse("2026-11-30T08:00:00Z")));
  });
});

describe("general action path", () => {
  it.each([
    ["install-suite", false],
    ["update-tool", false],
    ["check-updates", false],
    ["launch", true],
    ["connect", true],
  ] as const)("%s marks the page busy while pending: %s", async (action, marks) => {
    await started();
    void store.act(action, "claude");
    expect(store.getSnapshot().busy).toBe(marks);
    // While busy, other actions refuse; background actions leave them usable.
    void store.act("refresh");
    expect(shell.actions().filter((a) => a === "refresh").length).toBe(marks ? 0 : 1);
    shell.calls.forEach((c) => c.resolve(state({ revision: 2 })));
    await flush();
    expect(store.getSnapshot().busy).toBe(false);
  });

  it("shows the shell's text, or the fallback when the failure carries none", async () => {
    await started();
    void store.act("connect", "claude");
    shell.last("connect").reject("请选择 Claude Code 或 Codex");
    await flush();
    expect(store.getSnapshot().error).toBe("请选择 Claude Code 或 Codex");
    void store.act("connect", "claude");
    expect(store.getSnapshot().error).toBe("");
    shell.last("connect").reject("");
    await flush();
    expect(store.getSnapshot().error).toBe(MESSAGES.action);
  });

  it("sends the agent only when there is one, and confirm always", async () => {
    await started();
    void store.act("home");
    void store.act("restore-confirm", "codex", true);
    // The second is refused: the first marked the page busy.
    expect(shell.calls.filter((c) => c.command === "desktop_action").map((c) => c.args)).toEqual([
      { action: "home", confirm: false },
    ]);
    shell.last("home").resolve(state({ revision: 2 }));
    await flush();
    void store.act("restore-confirm", "codex", true);
    expect(shell.last("restore-confirm").args).toEqual({ action: "restore-confirm", agent: "codex", confirm: true });
  });

  it("sends nothing at all while the engine has failed", async () => {
    await started(state({ revision: 5, engineReady: false, engineError: "客户端服务不可用，请关闭后重新打开。" }));
    const before = shell.calls.length;
    await Promise.all([
      store.act("refresh"),
      store.switchTier("claude", "stable"),
      store.selectModel("claude", "m", "native"),
      store.setWorkDir("/tmp"),
    ]);
    store.dismissDialog();
    expect(shell.calls.length).toBe(before);
    expect(store.getSnapshot().unavailable).toBe(true);
  });
});

describe("notice toast", () => {
  it("shows a kept notice once across general actions, and again when an action sets it anew", async () => {
    const connected = { screen: "home", notice: "Claude Code 已经接上，可以打开使用了。" };
    await started(state({ revision: 1, view: { screen: "home" } }));
    shell.emit("desktop_progress", state({ revision: 1, view: connected }));
    expect(store.getSnapshot().toast).toBe(connected.notice);
    vi.advanceTimersByTime(4_500);
    expect(store.getSnapshot().toast).toBe("");
    // 检查更新 and refresh: the replies leave the view as it was.
    for (const [i, action] of (["check-updates", "refresh"] as const).entries()) {
      const run = store.act(action);
      shell.last(action).resolve(state({ revision: 2 + i, view: connected }));
      await run;
      expect(store.getSnapshot().toast, action).toBe("");
    }
    // A second connection: the view goes through the working screen and back.
    const run = store.act("connect", "claude");
    shell.emit("desktop_progress", state({ revision: 4, view: { screen: "working", busy: true, line: "正在帮你接上 Claude Code……" } }));
    shell.last("connect").resolve(state({ revision: 5, view: connected }));
    await run;
    expect(store.getSnapshot().toast).toBe(connected.notice);
  });
});

describe("notice toast across a reload", () => {
  const connected = state({ revision: 4, view: { screen: "home", notice: "Codex 已经接上，可以打开使用了。" } });

  // The page after a reload: a new store that finds the engine's last notice
  // still in the view, handed over before the first render or answered to
  // its first desktop_state.
  it.each([
    ["handed over as the first state", true],
    ["answered to desktop_state", false],
  ])("does not show the old notice again when it is %s", async (_label, handed) => {
    store.stop();
    store = new PageShellStore(shell, { focusTarget: focus as unknown as Window, ...(handed ? { first: connected } : {}) });
    await started(connected);
    expect(store.getSnapshot().toast).toBe("");
    shell.emit("desktop_progress", { ...connected, revision: 5 });
    expect(store.getSnapshot().toast).toBe("");
    // A new notice after that shows and hides on its time.
    const run = store.act("connect", "claude");
    shell.emit("desktop_progress", state({ revision: 6, view: { screen: "working", busy: true } }));
    shell.last("connect").resolve(state({ revision: 7, view: { screen: "home", notice: "Claude Code 已经接上，可以打开使用了。" } }));
    await run;
    expect(store.getSnapshot().toast).toBe("Claude Code 已经接上，可以打开使用了。");
    vi.advanceTimersByTime(4_500);
    expect(store.getSnapshot().toast).toBe("");
  });

  it("hides a notice that arrived while the store was stopped once it runs again", async () => {
    await started(state({ revision: 1, view: { screen: "home" } }));
    store.stop();
    store.merge(state({ revision: 2, view: { screen: "home", notice: "已切换" } }));
    expect(store.getSnapshot().toast).toBe("已切换");
    store.start();
    vi.advanceTimersByTime(4_500);
    expect(store.getSnapshot().toast).toBe("");
  });
});

describe("connected versus unreachable", () => {
  const rows = (claude: string, codex: string) =>
    state({
      revision: 2,
      statuses: [
        { agent: "claude", state: claude },
        { agent: "codex", state: codex },
      ] as DesktopState["statuses"],
    });
  it.each([
    // claude, codex, selected: any connected, any unreachable, selected connected, selected unreachable
    ["ok", "offline", "codex", [true, false, false, true]],
    ["offline", "offline", "claude", [false, true, false, true]],
    ["offline", "none", "codex", [false, true, false, false]],
    ["none", "none", "claude", [false, false, false, false]],
    ["expired", "ok", "claude", [true, false, false, false]],
  ] as const)("claude %s, codex %s, %s selected", async (claude, codex, agent, want) => {
    await started(rows(claude, codex));
    store.selectAgent(agent);
    const s = store.getSnapshot();
    expect([s.anyConnected, s.anyUnreachable, s.selectedConnected, s.selectedUnreachable]).toEqual(want);
  });

  it("reads nothing while unreachable; a retry checks again and reads the figures once the agent works", async () => {
    await started(rows("offline", "none"));
    store.goToPage("usage");
    expect(shell.calls.filter((c) => c.args.action === "usage-load")).toHaveLength(0);
    const retry = store.recheck();
    shell.last("refresh").resolve({ ...rows("ok", "none"), revision: 3 });
    await flush();
    expect(shell.calls.filter((c) => c.args.action === "usage-load")).toHaveLength(1);
    shell.last("usage-load").resolve({ ...rows("ok", "none"), revision: 4 });
    await retry;
    await flush();
    expect(store.getSnapshot().usageLoading).toBe(false);
  });
});

describe("the home page's update check", () => {
  it.each([
    ["an update", { ok: { available: true, version: "0.3.0" } }, { dialog: { available: true, version: "0.3.0" }, error: "" }],
    ["nothing newer", { ok: { available: false } }, { dialog: { available: false }, error: "" }],
    ["a failure with its reason", { fail: "暂时连不上更新服务器" }, { dialog: undefined, error: "暂时连不上更新服务器" }],
    ["a failure without text", { fail: "" }, { dialog: undefined, error: MESSAGES.updateCheck }],
  ])("answers %s", async (_label, answer, want) => {
    await started();
    store.checkBoth();
    expect(shell.last("check-updates").args).toMatchObject({ action: "check-updates" });
    const app = shell.calls.filter((c) => c.command === "check_app_update").at(-1)!;
    if ("ok" in answer) app.resolve(answer.ok);
    else app.reject(answer.fail!);
    await flush();
    expect({ dialog: store.getSnapshot().updateDialog, error: store.getSnapshot().error }).toEqual(want);
  });
});

describe("specialised paths", () => {
  it("re-arm the toast when the reply carries a notice, and report the outcome", async () => {
    await started();
    const tier = store.switchTier("claude", "stable");
    expect(shell.last("switch-tier").args).toEqual({ action: "switch-tier", agent: "claude", confirm: false, tier: "stable" });
    const notice = state({ revision: 2, view: { screen: "home", notice: "已切换" } });
    shell.last("switch-tier").resolve(notice);
    await tier;
    expect(store.getSnapshot().toast).toBe("已切换");
    store.closeToast();
    expect(store.getSnapshot().toast).toBe("");
    // The same reply again brings the same notice back.
    const again = store.switchTier("claude", "stable");
    shell.last("switch-tier").resolve({ ...notice, revision: 3 });
    await again;
    expect(store.getSnapshot().toast).toBe("已切换");
    vi.advanceTimersByTime(4_500);
    expect(store.getSnapshot().toast).toBe("");

    const run = store.runPrompts("prompt-save", { promptId: "", name: "n", content: "c" });
    shell.last("prompt-save").reject("");
    expect(await run).toBe(false);
    expect(store.getSnapshot().error).toBe(MESSAGES.prompts);
  });

  it("copy sets the label for 3 s; cancel never runs twice at once", async () => {
    await started();
    const c = store.copy("copy-qq", "QQ 号已复制");
    shell.last("copy-qq").resolve(state({ revision: 2 }));
    await c;
    expect(store.getSnapshot().copied).toBe("QQ 号已复制");
    vi.advanceTimersByTime(3_000);
    expect(store.getSnapshot().copied).toBe("");

    void store.cancelInstall("codex");
    void store.cancelInstall("codex");
    expect(shell.actions().filter((a) => a === "cancel-install")).toHaveLength(1);
    shell.last("cancel-install").reject("whatever");
    await flush();
    expect(store.getSnapshot().error).toBe(MESSAGES.cancel);
    expect(store.getSnapshot().cancelling).toBe(false);
  });
});

describe("stale-result guard", () => {
  it.each([
    ["7d first", [0, 1]],
    ["30d first", [1, 0]],
  ])("usage load 7d then 30d, answered %s: only 30d counts", async (_label, order) => {
    await started();
    void store.loadUsage("7d");
    void store.loadUsage("30d");
    const calls = shell.calls.filter((c) => c.args.action === "usage-load");
    expect(calls.map((c) => c.args.range)).toEqual(["7d", "30d"]);
    const replies = [
      state({ revision: 10, usage: { range: "7d" } as DesktopState["usage"] }),
      state({ revision: 10, usage: { range: "30d" } as DesktopState["usage"] }),
    ];
    for (const i of order) {
      calls[i].resolve(replies[i]);
      await flush();
    }
    expect(store.getSnapshot().state?.usage?.range).toBe("30d");
    expect(store.getSnapshot().usageLoading).toBe(false);
  });

  it("drops a usage result after the account changed; loading stays on until the newer load ends", async () => {
    await started();
    store.goToPage("usage");
    const first = shell.last("usage-load");
    shell.emit("desktop_progress", state({ revision: 2, walletEpoch: 2 }));
    // The account change started a fresh load on the Usage page.
    const second = shell.last("usage-load");
    expect(second).not.toBe(first);
    first.resolve(state({ revision: 3, walletEpoch: 1, usage: { range: "24h" } as DesktopState["usage"] }));
    await flush();
    expect(store.getSnapshot().state?.usage).toBeUndefined();
    expect(store.getSnapshot().usageLoading).toBe(true);
    second.reject("");
    await flush();
    expect(store.getSnapshot().usageLoading).toBe(false);
    expect(store.getSnapshot().error).toBe(MESSAGES.usage);
  });

  it("puts the previous range back when the latest usage load fails", async () => {
    await started();
    void store.loadUsage("90d");
    shell.last("usage-load").reject("暂时连不上服务器，没能读取用量记录");
    await flush();
    expect(store.getSnapshot().range).toBe("24h");
    // Not on the Usage page: no banner.
    expect(store.getSnapshot().error).toBe("");
  });

  it("the skill catalog load only clears its error while no agent is connected", async () => {
    await started(state({ revision: 1, statuses: [] }));
    await store.loadSkillCatalog("claude");
    expect(shell.actions()).not.toContain("skills-catalog-load");
  });

  it("the Skills list load starts a catalog load only after the list loaded", async () => {
    await started();
    for (const outcome of ["fail", "load"] as const) {
      const before = shell.actions().filter((a) => a === "skills-catalog-load").length;
      void store.pageLoader("skills", "codex");
      if (outcome === "fail") shell.last("skills-list").reject("");
      else shell.last("skills-list").resolve(state({ revision: 2 }));
      await flush();
      expect(shell.actions().filter((a) => a === "skills-catalog-load").length - before).toBe(outcome === "fail" ? 0 : 1);
    }
  });

  it("a list failure shows only while its page load is the newest", async () => {
    await started();
    store.goToPage("mcp");
    const mcp = shell.last("mcp-list");
    store.goToPage("prompts");
    mcp.reject("");
    await flush();
    expect(store.getSnapshot().error).toBe("");
    shell.last("prompts-list").reject("");
    await flush();
    expect(store.getSnapshot().error).toBe("没能读取提示词，请再试一次。");
  });

  it("the Models page loads once per account and agent", async () => {
    await started();
    store.goToPage("models");
    expect(shell.actions().filter((a) => a === "catalog-load")).toHaveLength(1);
    shell.last("catalog-load").resolve(state({ revision: 2 }));
    await flush();
    expect(shell.actions().filter((a) => a === "catalog-load")).toHaveLength(1);
    shell.emit("desktop_progress", state({ revision: 3, walletEpoch: 4 }));
    expect(shell.actions().filter((a) => a === "catalog-load")).toHaveLength(2);
  });
});

describe("focus refresh", () => {
  it.each([
    ["twice within 5 s sends once", state({ revision: 1 }), [0, 4_999], 1],
    ["5 s apart sends twice", state({ revision: 1 }), [0, 5_000], 2],
    ["while an install runs sends nothing", state({ revision: 1, installTasks: [{ agent: "claude", line: "", busy: true }] }), [0], 0],
    ["without authorisation sends nothing", state({ revision: 1, authorized: false }), [0], 0],
    ["while the view is busy sends nothing", state({ revision: 1, view: { screen: "working", busy: true } }), [0], 0],
  ])("%s", async (_label, first, times, expected) => {
    await started(first);
    let elapsed = 0;
    for (const t of times) {
      vi.advanceTimersByTime(t - elapsed);
      elapsed = t;
      focus.dispatchEvent(new Event("focus"));
    }
    const refreshes = shell.actions().filter((a) => a === "refresh");
    expect(refreshes).toHaveLength(expected);
    if (expected) expect(store.getSnapshot().working).toBe(false);
  });
});

describe("client update", () => {
  it("formats download progress in megabytes", () => {
    expect(formatProgress({ received: 5_767_168, total: null })).toBe("正在下载更新：5.5 MB");
    expect(formatProgress({ received: 5_767_168, total: 10_485_760 })).toBe("正在下载更新：5.5 MB / 10.0 MB");
  });

  it("closing during a download cancels it silently", async () => {
    await started();
    shell.auto = (cmd) => (cmd === "check_app_update" ? { available: true, version: "0.3.0", notes: null } : undefined);
    await store.checkClientUpdate();
    shell.auto = undefined;
    expect(store.getSnapshot().versionLabel).toBe("0.3.0");
    const install = store.installUpdate();
    expect(store.getSnapshot().busy).toBe(true);
    shell.emit("app-update-progress", { received: 1_048_576, total: 2_097_152 });
    expect(store.getSnapshot().progressText).toBe("正在下载更新：1.0 MB / 2.0 MB");
    store.closeUpdateDialog();
    expect(shell.last().command).toBe("cancel_app_update");
    shell.calls.find((c) => c.command === "apply_app_update")!.reject("更新已取消，当前版本已保留");
    await install;
    expect(store.getSnapshot().error).toBe("");
    expect(store.getSnapshot().updating).toBe(false);
  });
});
