// Values the frame and the home page derive from the held state.

import { AGENT_NAMES, AGENTS, type Agent, type DesktopState } from "../contracts";
import type { PageName } from "../shell/store";
import type { ShellSnapshot } from "../shell/store";

export const PAGE_TITLES: Record<PageName, { title: string; subtitle: string }> = {
  home: { title: "你的助手，准备好就能出发", subtitle: "安装、接上、切换线路与测试对话，在这里一次完成。" },
  usage: { title: "用量与日志", subtitle: "查看真实消费金额、Token 用量、年度活跃度与最近请求记录。" },
  models: { title: "可用模型", subtitle: "当前线路最新可用模型清单，支持一键设为默认或复制模型 ID。" },
  skills: { title: "Skills", subtitle: "给助手装上专门的本领，比如写论文、做表格、查文献。" },
  mcp: { title: "MCP 服务", subtitle: "让助手连接文件、数据库、浏览器等外部工具。" },
  prompts: { title: "提示词", subtitle: "为助手准备常用的规则，启用后新开的会话会按它工作。" },
  settings: { title: "设置", subtitle: "外观、更新和恢复。" },
};

const AGENT_DESCRIPTIONS: Record<Agent, string> = {
  claude: "整理文献、处理数据，把想法一步步做出来。",
  codex: "OpenAI 出品（兼容 ChatGPT / Codex 桌面端），写代码、处理表格与研究中的重复工作。",
};

export const AGENT_TABLE = AGENTS.map((agent) => ({
  agent,
  name: AGENT_NAMES[agent],
  description: AGENT_DESCRIPTIONS[agent],
}));

export const isTestBuild = (s?: DesktopState) => (s?.version ?? "").includes("-test");

export const workspaceLabel = (s?: DesktopState) => s?.workspace?.label || "个人工作区";

export const isTeamWorkspace = (s?: DesktopState) => s?.workspace?.kind === "team";

// Codex when only Codex works; otherwise the shell's default.
export function switchAccountAgent(s?: DesktopState): Agent | undefined {
  const row = (a: string) => s?.statuses?.find((r) => r.agent === a);
  return row("codex")?.state === "ok" && row("claude")?.state !== "ok" ? "codex" : undefined;
}

export function toolsWithUpdates(s?: DesktopState): Agent[] {
  return (s?.tools ?? []).filter((t) => t.updateAvailable === true).map((t) => t.agent as Agent);
}

// Nothing installed anywhere yet; an empty list proves nothing.
export function freshMachine(s?: DesktopState): boolean {
  const tools = s?.tools ?? [];
  return tools.length > 0 && tools.every((t) => t.inspected !== false && !t.cliInstalled && !t.guiInstalled);
}

export function pathSegments(path: string): string[] {
  return path.split(/[/\\]/).filter((p) => p !== "");
}

export function isDefaultWorkDir(dir: string | undefined): boolean {
  return !!dir && /(?:^|[/\\])(?:Quorvantix工作区|quorvantix-workspace)[/\\]?$/.test(dir);
}

// The compact count of the home page and the Usage page.
export function compactCount(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return "0";
  if (n >= 1_000_000) return (n / 1_000_000).toFixed(2) + "M";
  if (n >= 1000) return (n / 1000).toFixed(1) + "K";
  return n.toLocaleString("zh-CN");
}

// The recent folders other than the current one, each with its menu label:
// the last segment, or the last two when the last one alone is ambiguous.
export function recentFolders(current: string | undefined, recent: string[] | undefined): { path: string; label: string }[] {
  const others = (recent ?? []).filter((p) => p !== current);
  const last = (p: string) => {
    const segs = pathSegments(p);
    return segs[segs.length - 1] ?? p;
  };
  const counts = new Map<string, number>();
  for (const p of [...(current ? [current] : []), ...others]) counts.set(last(p), (counts.get(last(p)) ?? 0) + 1);
  return others.map((path) => {
    const segs = pathSegments(path);
    const name = last(path);
    const label = (counts.get(name) ?? 0) > 1 && segs.length >= 2 ? segs.slice(-2).join("/") : name;
    return { path, label };
  });
}

export type BannerId = "test-build" | "client-update" | "low-balance" | "error" | "busy" | "first-load";

// The banners under the header, in their fixed order.
export function visibleBanners(snap: ShellSnapshot): BannerId[] {
  const s = snap.state;
  const out: BannerId[] = [];
  if (isTestBuild(s) && snap.page === "home") out.push("test-build");
  if (snap.versionLabel && snap.versionLabel !== snap.dismissedVersion) out.push("client-update");
  if (snap.page === "home" && snap.anyConnected && s?.balance?.low === true) out.push("low-balance");
  if (snap.error || s?.engineError) out.push("error");
  if (snap.busy) out.push("busy");
  if (!s && !snap.error) out.push("first-load");
  return out;
}
