// What an agent card shows, worked out from the held state alone. The card
// keeps nothing of its own: every render recomputes this from the newest
// state object, so the rules live here where tests can read them as a table.

import type {
  Agent,
  AgentStatus,
  ComponentStatus,
  DesktopCatalogPayload,
  DesktopState,
  InstallFailure,
  InstallTask,
  ToolStatus,
} from "../contracts";
import type { BadgeColor } from "../kit/theme";

export const TIER_NOTES: Record<string, string> = {
  economy: "倍率更低，适合日常问答与轻度任务",
  balanced: "速度与成本均衡，适合绝大多数日常开发与写作",
  stable: "高可用通道，适合长上下文与重要复杂任务",
};

export const INSTALL_PHASES = [
  { key: "prepare", label: "准备" },
  { key: "download", label: "下载" },
  { key: "verify", label: "校验" },
  { key: "install", label: "安装" },
] as const;

export const SOURCE_LABELS: Record<string, string> = {
  official: "官方安装包",
  offline: "离线包",
  npmmirror: "国内镜像",
};

export type PrimaryAction = "install-suite" | "launch" | "repair" | "connect" | "open-web";
export type PrimaryIcon = "spinner" | "loader-circle" | "square-terminal" | "download" | "wrench" | "arrow-up-right";

export interface CardInput {
  agent: Agent;
  state?: DesktopState;
  busy: boolean;
  unavailable: boolean;
  demotePrimary?: boolean;
}

export interface CardModel {
  // The look of the desktop app's button: primary unless another card already
  // holds the page's primary action.
  desktopVariant: "primary" | "secondary";
  row?: AgentStatus;
  tool?: ToolStatus;
  task?: InstallTask;
  catalog?: DesktopCatalogPayload;
  inspecting: boolean;
  desktopPending: boolean;
  cliMissing: boolean;
  desktopInstallable: boolean;
  works: boolean;
  noCli: boolean;
  accountDisabled: boolean;
  needsRepair: boolean;
  installing: boolean;
  launchWhileInstalling: boolean;
  locked: boolean;
  showOpenDesktop: boolean;
  showInstallDesktop: boolean;
  cliRowPending: boolean;
  showChecks: boolean;
  // The engine is away: the last row is not shown as the agent's status,
  // since nothing can tell whether it still holds.
  statusUnknown: boolean;
  badgeText: string;
  badgeColor: BadgeColor;
  primary: {
    action: PrimaryAction;
    label: string;
    icon: PrimaryIcon;
    disabled: boolean;
    variant: "primary" | "tertiary";
  };
  // The classified failure shown as a banner, or none.
  failureBanner?: InstallFailure;
  // The code shown after the task strip's error, when a failure has one.
  failureCode: string;
  // The component whose phases the strip shows while installing.
  phaseComponent?: ComponentStatus;
  checksDisabled: boolean;
  desktopRowInstall: boolean;
}

function statusColour(inspecting: boolean, state: string | undefined): BadgeColor {
  if (inspecting) return "gray";
  switch (state) {
    case "ok":
      return "green";
    case "checking":
    case "expired":
    case "offline":
    case "conflict":
      return "amber";
    case "disabled":
      return "red";
    default:
      return "gray";
  }
}

export function primaryAction(m: Pick<CardModel, "cliMissing" | "noCli" | "works" | "needsRepair">, authorized: boolean): PrimaryAction {
  if (m.cliMissing || m.noCli) return "install-suite";
  if (m.works) return "launch";
  if (m.needsRepair) return "repair";
  return authorized ? "connect" : "open-web";
}

export function decideCard({ agent, state, busy, unavailable, demotePrimary = false }: CardInput): CardModel {
  const row = state?.statuses?.find((r) => r.agent === agent);
  const tool = state?.tools?.find((t) => t.agent === agent);
  const task = state?.installTasks?.find((t) => t.agent === agent);
  const catalog = state?.catalogs?.[agent];
  const authorized = state?.authorized === true;

  const inspecting = !!tool && tool.inspected === false;
  const desktopPending = inspecting || tool?.guiInspected === false;
  const cliMissing = !!tool && tool.inspected !== false && tool.cliInstalled === false;
  const desktopInstallable = !desktopPending && !!tool?.cliInstalled && !!tool?.guiAvailable && !tool?.guiInstalled;
  const works = row?.state === "ok";
  const statusUnknown = unavailable && !!row && !inspecting;
  const noCli = row?.state === "nocli";
  const accountDisabled = row?.state === "disabled";
  const needsRepair = row?.state === "offline" || row?.state === "expired" || row?.state === "conflict";
  const installing = task?.busy === true;
  const launchWhileInstalling = works && !!tool?.cliInstalled && installing;
  const locked = busy || unavailable;
  const showOpenDesktop = works && !desktopPending && !!tool?.guiInstalled;
  const showInstallDesktop = works && desktopInstallable && !installing;
  const cliRowPending = !tool || inspecting;
  const showChecks = !inspecting && !!row && !noCli && !cliMissing && row.state !== "none";

  const flags = { cliMissing, noCli, works, needsRepair };
  const action = primaryAction(flags, authorized);
  const spinning = installing && !launchWhileInstalling;
  let label: string;
  if (spinning) label = "正在安装…";
  else if (inspecting) label = "正在检测";
  else if (accountDisabled) label = "账户暂不可用";
  else if (cliMissing) label = "安装应用";
  else if (works) label = "打开命令行";
  else if (noCli) label = "安装助手";
  else if (needsRepair) label = "一键修复";
  else if (authorized) label = "接上助手";
  else label = "去网页接上";

  let icon: PrimaryIcon;
  if (spinning) icon = "spinner";
  else if (inspecting) icon = "loader-circle";
  else if (works) icon = "square-terminal";
  else if (noCli || cliMissing) icon = "download";
  else if (needsRepair) icon = "wrench";
  else icon = "arrow-up-right";

  const desktopButtonShown = showOpenDesktop || (showInstallDesktop && !task?.error);
  const desktopVariant: "primary" | "secondary" = demotePrimary ? "secondary" : "primary";
  const primary = {
    action,
    label,
    icon,
    disabled: locked || inspecting || spinning || !row || accountDisabled || row.state === "checking",
    variant: (desktopButtonShown || demotePrimary ? "tertiary" : "primary") as "primary" | "tertiary",
  };

  const failure = tool?.cliInstall?.failure ?? tool?.guiInstall?.failure;
  const failureBanner = failure && (!task?.error || task.error !== failure.message) ? failure : undefined;
  // Only a native code (a hexadecimal code from the installer's output) is
  // shown to the user, for support; the failure's class ("installation",
  // "npm") is an internal word that the message already puts in Chinese.
  const failureCode = failure?.nativeCode ?? "";
  const phaseComponent = installing ? (tool?.guiInstall?.status === "running" ? tool.guiInstall : tool?.cliInstall) : undefined;

  return {
    desktopVariant,
    row,
    tool,
    task,
    catalog,
    inspecting,
    desktopPending,
    cliMissing,
    desktopInstallable,
    works,
    noCli,
    accountDisabled,
    needsRepair,
    installing,
    launchWhileInstalling,
    locked,
    showOpenDesktop,
    showInstallDesktop,
    cliRowPending,
    showChecks,
    statusUnknown,
    badgeText: inspecting || !row ? "正在检测" : statusUnknown ? "暂时无法确认" : row.badge,
    badgeColor: statusUnknown ? "gray" : statusColour(inspecting, row?.state),
    primary,
    failureBanner,
    failureCode,
    phaseComponent,
    checksDisabled: locked || spinning || accountDisabled,
    desktopRowInstall: desktopInstallable && !showInstallDesktop,
  };
}

// The position of a component's phase among the four install steps; a phase
// outside them (a permission step, say) lights the first.
export function currentPhase(phase: string | undefined): number {
  const i = INSTALL_PHASES.findIndex((p) => p.key === phase);
  return i < 0 ? 0 : i;
}

// The tier option the badge and the note describe: the row's tier, else the first.
export function selectedTier(row: AgentStatus | undefined) {
  const tiers = row?.tiers ?? [];
  return tiers.find((t) => t.name === row?.tier) ?? tiers[0];
}

export interface ClaudeModelBlock {
  kind: "switcher" | "current" | "none";
  alternatives: string[];
  current: string;
  cnMode: boolean;
  // Chips shown in cn mode: the first four alternatives, only when there are several.
  chips: string[];
}

export function claudeModelBlock(catalog: DesktopCatalogPayload | undefined): ClaudeModelBlock {
  const alternatives = (catalog?.cn_alternatives ?? []).map((m) => m.id);
  const current = catalog?.active_model || catalog?.default_model || "";
  const cnMode = catalog?.claude_mode === "cn";
  const kind = alternatives.length > 0 ? "switcher" : current ? "current" : "none";
  const chips = kind === "switcher" && cnMode && alternatives.length > 1 ? alternatives.slice(0, 4) : [];
  return { kind, alternatives, current, cnMode, chips };
}

// Whether the card shows a primary button: the home page keeps one primary
// action in view, so a later card gives way to an earlier one that has it.
export function showsPrimary(m: CardModel): boolean {
  return m.primary.variant === "primary" || m.showOpenDesktop || (m.showInstallDesktop && !m.task?.error);
}
