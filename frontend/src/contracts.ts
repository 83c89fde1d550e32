// Types of the state object the engine publishes (mirrored by the desktop
// shell) and of every record it carries, plus the vocabulary of actions.
// Optional members are the ones the engine leaves out when empty.
import { ACTIONS } from "./generated/actions";
import { AGENTS, MCP_LIMITS, REQUEST_LIMITS, type ActionRequest, type McpInputKey } from "./generated/request";

// The agents, generated from the protocol's declaration of the request.
export { AGENTS };
export type Agent = (typeof AGENTS)[number];

export const AGENT_NAMES: Record<Agent, string> = { claude: "Claude Code", codex: "Codex" };

export type Screen =
  | "home"
  | "working"
  | "notice"
  | "confirm"
  | "error"
  | "success"
  | "support"
  | "cli-missing"
  | "connecting"
  | "done";

export type ViewAction =
  | "connect"
  | "home"
  | "open-web"
  | "restore-confirm"
  | "logout-confirm"
  | "connect-confirm"
  | "launch"
  | "launch-gui"
  | "install-suite"
  | "launch-try"
  | "restart"
  | "fix-login"
  | "fix"
  | "retry"
  | "fix-stale"
  | "install-cli"
  | "install-cli-run";

export interface View {
  screen: Screen | string;
  agent?: string;
  name?: string;
  line?: string;
  extra?: string;
  button?: string;
  action?: ViewAction | string;
  second?: string;
  secondAction?: string;
  note?: string;
  busy?: boolean;
  cancellable?: boolean;
  notice?: string;
  data?: Record<string, string>;
}

export type AgentState =
  | "checking"
  | "none"
  | "nocli"
  | "ok"
  | "stopped"
  | "expired"
  | "disabled"
  | "offline"
  | "conflict";

export interface TierOption {
  name: string;
  label: string;
  recommended?: boolean;
}

export interface AgentStatus {
  installed: boolean;
  configured: boolean;
  running: boolean;
  agent: Agent | string;
  name: string;
  badge: string;
  state: AgentState | string;
  button: string;
  action: string;
  note?: string;
  tier?: string;
  tiers?: TierOption[];
}

export interface Balance {
  text: string;
  low: boolean;
  hint?: string;
  red?: boolean;
}

export interface WorkspaceInfo {
  kind: string;
  label: string;
  teamId?: number;
}

export interface TodayUsageSummary {
  costCny: string;
  requests: number;
  tokens: number;
}

export type UsageRange = "24h" | "7d" | "30d" | "90d";

export interface UsageHeatmapDay {
  date: string;
  requests: number;
  tokens: number;
  costCny: string;
}

export interface UsageLogRow {
  id: number;
  createdAt: number;
  model: string;
  promptTokens: number;
  completionTokens: number;
  costCny: string;
  useTimeMs: number;
}

export interface UsageSnapshot {
  range: UsageRange | string;
  costCny: string;
  requests: number;
  tokens: number;
  promptTokens: number;
  completionTokens: number;
  heatmap: UsageHeatmapDay[];
  logs: UsageLogRow[];
}

export interface DesktopCatalogModel {
  id: string;
  display_name: string;
  vendor?: string;
  context_window?: number;
  visibility?: string;
  is_latest?: boolean;
  is_recommended?: boolean;
  is_cn_alternative?: boolean;
  role_label?: string;
}

export interface ClaudeSlots {
  primary: string;
  sonnet: string;
  opus: string;
  haiku: string;
}

export interface DesktopCatalogPayload {
  enabled: boolean;
  source?: string;
  version: number;
  agent: string;
  tier: string;
  default_model: string;
  active_model?: string;
  claude_mode?: "native" | "cn" | string;
  claude_slots?: ClaudeSlots;
  cn_alternatives?: DesktopCatalogModel[];
  models: DesktopCatalogModel[];
}

export interface InstallFailure {
  code: string;
  stage: string;
  source?: string;
  nativeCode?: string;
  message: string;
  detail?: string;
  retryable: boolean;
}

export interface ComponentStatus {
  status: "running" | "ready" | "cancelled" | "failed" | "interrupted" | string;
  source?: string;
  phase: string;
  message: string;
  failure?: InstallFailure;
  updatedAt: string;
}

export interface ToolStatus {
  agent: Agent | string;
  cliInstalled: boolean;
  guiInstalled: boolean;
  cliVersion?: string;
  guiVersion?: string;
  latestCli?: string;
  latestGui?: string;
  guiAvailable: boolean;
  updateAvailable?: boolean;
  inspected: boolean;
  guiInspected: boolean;
  cliInstall?: ComponentStatus;
  guiInstall?: ComponentStatus;
}

export interface InstallTask {
  agent: Agent | string;
  line: string;
  busy: boolean;
  error?: string;
  cancelled?: boolean;
}

export interface UpdateCheckState {
  checking: boolean;
  error?: string;
  checkedAt?: string;
}

export interface Prompt {
  id: string;
  name: string;
  content: string;
  enabled: boolean;
  updatedAt: string;
}

export type McpType = "stdio" | "http" | "sse";

export interface MCPServer {
  id: string;
  name: string;
  type: McpType | string;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  url?: string;
  headers?: Record<string, string>;
  cwd?: string;
  enabled: boolean;
  conflict?: boolean;
  external?: boolean;
}

export interface Skill {
  dir: string;
  name: string;
  description?: string;
  origin?: string;
  enabled: boolean;
  managed: boolean;
  conflict?: boolean;
  unsupported?: string;
}

export interface RemoteSkillCategory {
  id: string;
  label: string;
}

export interface RemoteSkillItem {
  id: number;
  slug: string;
  title: string;
  category: string;
  tier: string;
  summary: string;
  supported_agents: string[];
  install_command: string;
  has_install_command: boolean;
  has_zip: boolean;
  zip_size_bytes: number;
  zip_sha256: string;
  has_preset: boolean;
  unlocked: boolean;
  install_count: number;
  sort_order: number;
  created_at: number;
  updated_at: number;
}

export interface RemoteSkillEntitlement {
  authenticated: boolean;
  paid_fen: number;
  threshold_fen: number;
  is_team_member: boolean;
  premium_unlocked: boolean;
}

export interface RemoteSkillsCatalog {
  categories: RemoteSkillCategory[];
  items: RemoteSkillItem[];
  entitlement: RemoteSkillEntitlement;
}

export type PerAgent<T> = Partial<Record<Agent, T>>;

export interface DesktopState {
  view: View;
  statuses: AgentStatus[];
  balance?: Balance;
  accountLabel?: string;
  workspace?: WorkspaceInfo;
  workDir?: string;
  recentDirs?: string[];
  today?: TodayUsageSummary;
  usage?: UsageSnapshot;
  walletEpoch?: number;
  catalogs?: PerAgent<DesktopCatalogPayload>;
  version?: string;
  os?: string;
  authorized?: boolean;
  support?: boolean;
  qq?: string;
  email?: string;
  report?: string;
  tools?: ToolStatus[];
  installTasks?: InstallTask[];
  toolUpdates?: UpdateCheckState;
  prompts?: PerAgent<Prompt[]>;
  mcp?: PerAgent<MCPServer[]>;
  skills?: PerAgent<Skill[]>;
  skillCatalog?: RemoteSkillsCatalog;
  // Added by the desktop shell.
  revision?: number;
  engineReady?: boolean;
  engineError?: string;
}

// The window actions, generated from the protocol's action list.
export { ACTIONS };

export type ActionName = (typeof ACTIONS)[number];

export type CopyAction = "copy-qq" | "copy-email" | "copy-report" | "copy-first-prompt";

// The limits the shell holds desktop_action's arguments to, generated from
// the protocol's declaration of the request.
export { MCP_LIMITS, REQUEST_LIMITS };

// The MCP record as the page sends it with mcp-save: the definition keys only.
export type MCPServerInput = Pick<MCPServer, McpInputKey>;

// Arguments of desktop_action: the keys the protocol declares, with the
// page's own types for the action, the agent and the MCP record. `confirm` is
// always sent; the shell fills the rest.
export interface ActionArgs extends Omit<ActionRequest, "action" | "agent" | "mcp"> {
  action: ActionName;
  agent?: Agent;
  mcp?: MCPServerInput | null;
}

export interface AppUpdateCheck {
  available: boolean;
  version?: string;
  notes?: string | null;
}

export interface AppUpdateProgress {
  received: number;
  total: number | null;
}
