import { describe, expect, it, vi } from "vitest";
import { cleanup as cleanupAll, fireEvent, render, screen, within } from "@testing-library/react";
import type { AgentStatus, DesktopCatalogPayload, DesktopState, InstallTask, ToolStatus } from "../contracts";
import { claudeModelBlock, currentPhase, decideCard } from "./decide";
import { AgentCard } from "./AgentCard";

const row = (state: string, patch: Partial<AgentStatus> = {}): AgentStatus => ({
  installed: true,
  configured: true,
  running: false,
  agent: "claude",
  name: "Claude Code",
  badge: "badge:" + state,
  state,
  button: "",
  action: "",
  ...patch,
});

const tool = (patch: Partial<ToolStatus> = {}): ToolStatus => ({
  agent: "claude",
  cliInstalled: true,
  guiInstalled: false,
  guiAvailable: true,
  inspected: true,
  guiInspected: true,
  ...patch,
});

const task = (patch: Partial<InstallTask> = {}): InstallTask => ({ agent: "claude", line: "正在下载", busy: true, ...patch });

function st(r?: AgentStatus, t?: ToolStatus, k?: InstallTask, authorized = true): DesktopState {
  return { view: { screen: "home" }, statuses: r ? [r] : [], tools: t ? [t] : undefined, installTasks: k ? [k] : undefined, authorized };
}

describe("primary action against the decision table", () => {
  const cases: {
    name: string;
    state: DesktopState;
    busy?: boolean;
    action: string;
    label: string;
    icon: string;
    disabled: boolean;
    variant?: string;
    colour?: string;
  }[] = [
    { name: "not inspected", state: st(row("ok"), tool({ inspected: false })), action: "launch", label: "正在检测", icon: "loader-circle", disabled: true, colour: "gray" },
    { name: "ok with both installed", state: st(row("ok"), tool({ guiInstalled: true })), action: "launch", label: "打开命令行", icon: "square-terminal", disabled: false, variant: "tertiary", colour: "green" },
    { name: "ok, desktop installable", state: st(row("ok"), tool()), action: "launch", label: "打开命令行", icon: "square-terminal", disabled: false, variant: "tertiary" },
    { name: "connected and installing", state: st(row("ok"), tool(), task()), action: "launch", label: "打开命令行", icon: "square-terminal", disabled: false, variant: "primary" },
    { name: "ok, desktop unsupported", state: st(row("ok"), tool({ guiAvailable: false })), action: "launch", label: "打开命令行", icon: "square-terminal", disabled: false, variant: "primary" },
    { name: "inspected, CLI missing", state: st(row("none"), tool({ cliInstalled: false })), action: "install-suite", label: "安装应用", icon: "download", disabled: false },
    { name: "nocli before any tool status", state: st(row("nocli")), action: "install-suite", label: "安装助手", icon: "download", disabled: false, colour: "gray" },
    { name: "expired", state: st(row("expired"), tool()), action: "repair", label: "一键修复", icon: "wrench", disabled: false, colour: "amber" },
    { name: "none, authorized", state: st(row("none"), tool()), action: "connect", label: "接上助手", icon: "arrow-up-right", disabled: false },
    { name: "none, not authorized", state: st(row("none"), tool(), undefined, false), action: "open-web", label: "去网页接上", icon: "arrow-up-right", disabled: false },
    { name: "disabled account", state: st(row("disabled"), tool()), action: "connect", label: "账户暂不可用", icon: "arrow-up-right", disabled: true, colour: "red" },
    { name: "checking", state: st(row("checking"), tool()), action: "connect", label: "接上助手", icon: "arrow-up-right", disabled: true, colour: "amber" },
    { name: "not ok and installing", state: st(row("none"), tool({ cliInstalled: false }), task()), action: "install-suite", label: "正在安装…", icon: "spinner", disabled: true },
    { name: "unknown phase keeps the rules", state: st(row("ok"), tool({ guiInstall: { status: "running", phase: "permission", message: "", updatedAt: "" } }), task()), action: "launch", label: "打开命令行", icon: "square-terminal", disabled: false },
    { name: "busy page", state: st(row("ok"), tool({ guiInstalled: true })), busy: true, action: "launch", label: "打开命令行", icon: "square-terminal", disabled: true },
    { name: "no status row", state: st(undefined, tool()), action: "connect", label: "接上助手", icon: "arrow-up-right", disabled: true },
  ];
  it.each(cases)("$name", (c) => {
    const m = decideCard({ agent: "claude", state: c.state, busy: c.busy ?? false, unavailable: false });
    expect({ action: m.primary.action, label: m.primary.label, icon: m.primary.icon, disabled: m.primary.disabled }).toEqual({
      action: c.action,
      label: c.label,
      icon: c.icon,
      disabled: c.disabled,
    });
    if (c.variant) expect(m.primary.variant).toBe(c.variant);
    if (c.colour) expect(m.badgeColor).toBe(c.colour);
  });

  it("demotes the main button and names the badge while inspecting", () => {
    const m = decideCard({ agent: "claude", state: st(row("none"), tool({ cliInstalled: false })), busy: false, unavailable: false, demotePrimary: true });
    expect(m.primary.variant).toBe("tertiary");
    expect(decideCard({ agent: "claude", state: st(row("ok"), tool({ inspected: false })), busy: false, unavailable: false }).badgeText).toBe("正在检测");
  });

  it("claims no status for a working agent while the engine is away", () => {
    const away = decideCard({ agent: "claude", state: st(row("ok"), tool({})), busy: false, unavailable: true });
    expect([away.badgeText, away.badgeColor, away.statusUnknown]).toEqual(["暂时无法确认", "gray", true]);
    expect(away.primary.disabled).toBe(true);
    const here = decideCard({ agent: "claude", state: st(row("ok"), tool({})), busy: false, unavailable: false });
    expect([here.badgeText, here.badgeColor]).toEqual([row("ok").badge, "green"]);
  });

  it("drops the failure banner when the task repeats the failure's message", () => {
    const failure = { code: "network", stage: "download", nativeCode: "", message: "下载失败", retryable: true };
    const t = tool({ cliInstall: { status: "failed", phase: "download", message: "", updatedAt: "", failure } });
    const same = decideCard({ agent: "claude", state: st(row("ok"), t, task({ busy: false, error: "下载失败" })), busy: false, unavailable: false });
    const other = decideCard({ agent: "claude", state: st(row("ok"), t, task({ busy: false, error: "安装没完成" })), busy: false, unavailable: false });
    expect(same.failureBanner).toBeUndefined();
    expect(other.failureBanner?.message).toBe("下载失败");
    // The failure's class is no code for the user; a native code is.
    expect(other.failureCode).toBe("");
    const native = tool({ cliInstall: { status: "failed", phase: "install", message: "", updatedAt: "", failure: { ...failure, code: "disk", nativeCode: "0X80070070" } } });
    expect(decideCard({ agent: "claude", state: st(row("ok"), native), busy: false, unavailable: false }).failureCode).toBe("0X80070070");
  });

  it.each([
    ["prepare", 0],
    ["download", 1],
    ["verify", 2],
    ["install", 3],
    ["permission", 0],
    [undefined, 0],
  ])("phase %s lights step %i", (phase, at) => {
    expect(currentPhase(phase as string | undefined)).toBe(at);
  });
});

const models = (n: number) => Array.from({ length: n }, (_, i) => ({ id: "cn-" + (i + 1), display_name: "" }));
const catalog = (patch: Partial<DesktopCatalogPayload>): DesktopCatalogPayload => ({
  enabled: true,
  version: 1,
  agent: "claude",
  tier: "economy",
  default_model: "claude-x",
  models: [],
  ...patch,
});

describe("Claude model block", () => {
  it.each([
    { name: "cn mode, five alternatives", c: catalog({ claude_mode: "cn", active_model: "cn-2", cn_alternatives: models(5) }), kind: "switcher", chips: ["cn-1", "cn-2", "cn-3", "cn-4"] },
    { name: "cn mode, one alternative", c: catalog({ claude_mode: "cn", cn_alternatives: models(1) }), kind: "switcher", chips: [] },
    { name: "native with alternatives", c: catalog({ cn_alternatives: models(3) }), kind: "switcher", chips: [] },
    { name: "no alternatives", c: catalog({}), kind: "current", chips: [] },
    { name: "nothing to show", c: catalog({ default_model: "" }), kind: "none", chips: [] },
  ])("$name", ({ c, kind, chips }) => {
    const b = claudeModelBlock(c);
    expect(b.kind).toBe(kind);
    expect(b.chips).toEqual(chips);
  });
});

describe("agent card", () => {
  const handlers = () => ({ act: vi.fn(), cancelInstall: vi.fn(), onSwitchTier: vi.fn(), onSelectModel: vi.fn(), onOpenModels: vi.fn() });
  const card = (state: DesktopState, h = handlers(), extra: { busy?: boolean; cancelling?: boolean } = {}) => {
    render(
      <AgentCard agent="claude" name="Claude Code" description="d" state={state} busy={extra.busy ?? false} unavailable={false} cancelling={extra.cancelling ?? false} {...h} />,
    );
    return h;
  };

  it("shows a tier switch only for more than one option and switches only to another tier", () => {
    const one = st(row("ok", { tier: "economy", tiers: [{ name: "economy", label: "省钱" }] }), tool({ guiInstalled: true }));
    card(one);
    expect(screen.queryByRole("group", { name: "Claude Code 线路档位" })).toBeNull();
    cleanupAll();
    const h = card(
      st(row("ok", { tier: "nowhere", tiers: [{ name: "economy", label: "省钱", recommended: true }, { name: "stable", label: "稳定" }] }), tool({ guiInstalled: true })),
    );
    const group = screen.getByRole("group", { name: "Claude Code 线路档位" });
    const buttons = within(group).getAllByRole("button");
    expect(buttons.map((b) => b.getAttribute("aria-pressed"))).toEqual(["false", "false"]);
    // The first option speaks for an unknown tier: its badge and its note.
    expect(screen.getByText("推荐")).toBeTruthy();
    expect(screen.getByText("倍率更低，适合日常问答与轻度任务")).toBeTruthy();
    fireEvent.click(buttons[1]);
    expect(h.onSwitchTier).toHaveBeenCalledWith("claude", "stable");
  });

  it("cn mode chips send the chip's model; the pressed one sends nothing", () => {
    const s = st(row("ok"), tool({ guiInstalled: true }));
    s.catalogs = { claude: catalog({ claude_mode: "cn", active_model: "cn-1", cn_alternatives: models(5) }) };
    const h = card(s);
    const chips = within(screen.getByRole("group", { name: "选择国产平替模型" })).getAllByRole("button");
    expect(chips.map((c) => c.textContent)).toEqual(["cn-1", "cn-2", "cn-3", "cn-4"]);
    fireEvent.click(chips[0]);
    fireEvent.click(chips[2]);
    fireEvent.click(screen.getByRole("button", { name: "原版 Claude" }));
    expect(h.onSelectModel.mock.calls).toEqual([
      ["claude", { mode: "cn", model: "cn-3" }],
      ["claude", { mode: "native" }],
    ]);
  });

  it("while busy every button is disabled except cancel, which waits only for a cancel in flight", () => {
    const s = st(row("ok"), tool(), task());
    card(s, handlers(), { busy: true });
    const enabled = screen.getAllByRole("button").filter((b) => !(b as HTMLButtonElement).disabled);
    expect(enabled.map((b) => b.textContent)).toEqual(["取消安装 · Claude Code"]);
    cleanupAll();
    card(s, handlers(), { busy: true, cancelling: true });
    expect(screen.getAllByRole("button").every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
  });

  it("a source without a label shows no source badge", () => {
    const running = (source: string) =>
      st(row("none"), tool({ cliInstalled: false, cliInstall: { status: "running", phase: "verify", source, message: "", updatedAt: "" } }), task());
    card(running("npmmirror"));
    expect(screen.getByText("来源：国内镜像")).toBeTruthy();
    expect(screen.getByRole("list", { name: "安装步骤" }).querySelector('[aria-current="step"]')?.textContent).toBe("校验");
    cleanupAll();
    card(running("elsewhere"));
    expect(screen.queryByText(/来源：/)).toBeNull();
  });
});
