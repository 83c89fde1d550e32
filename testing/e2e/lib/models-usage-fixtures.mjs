// State objects for the Models and Usage pages' browser checks: an account
// with both agents connected, their catalogs, and a year of usage.

const row = (agent, state) => ({
  installed: true,
  configured: state === "ok",
  running: false,
  agent,
  name: agent === "claude" ? "Claude Code" : "Codex",
  badge: state === "ok" ? "已接通" : "还没接",
  state,
  button: "",
  action: "",
});

const m = (id, display_name, vendor, context_window, extra = {}) => ({ id, display_name, vendor, context_window, ...extra });

const claudeModels = [
  m("claude-sonnet-4-5", "Claude Sonnet 4.5", "Anthropic", 200_000, { is_latest: true, role_label: "主力" }),
  m("claude-opus-4-1", "Claude Opus 4.1", "anthropic", 200_000, { role_label: "深度推理" }),
  m("claude-haiku-4-5", "Claude Haiku 4.5", "Anthropic", 200_000, { role_label: "快速" }),
  m("gpt-5", "GPT-5", "openai", 400_000, { is_latest: true }),
  m("gemini-2.5-pro", "Gemini 2.5 Pro", "Google", 1_048_576),
  m("deepseek-v3.2", "DeepSeek V3.2", "DeepSeek", 128_000, { role_label: "省钱" }),
  m("glm-4.6", "GLM-4.6", "Zhipu", 200_000),
  m("kimi-k2", "Kimi K2", "Moonshot", 256_000, { is_latest: true }),
  m("qwen3-coder-plus", "Qwen3 Coder Plus", "Qwen", 1_000_000),
  m("relay-mini", "", "", 0),
];

// The days of the last year with some requests, from a fixed sequence so the
// map looks the same on every run.
function year(today = new Date()) {
  const out = [];
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  for (let i = 364; i >= 0; i--) {
    const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - i);
    const weekday = d.getDay();
    const r = next();
    if (r < 0.28 || (weekday % 6 === 0 && r < 0.6)) continue;
    const requests = Math.round(r * r * (weekday % 6 === 0 ? 20 : 90)) + 1;
    const date = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    out.push({ date, requests, tokens: requests * 5_180, costCny: (requests * 0.042).toFixed(2) });
  }
  return out;
}

const now = Math.floor(Date.now() / 1000);
const logs = [
  { id: 9107, createdAt: now - 120, model: "claude-sonnet-4-5", promptTokens: 18_240, completionTokens: 1_250, costCny: "0.09", useTimeMs: 8_420 },
  { id: 9106, createdAt: now - 900, model: "kimi-k2", promptTokens: 2_500_000, completionTokens: 3_120, costCny: "1.86", useTimeMs: 1_530 },
  { id: 9105, createdAt: now - 3_600, model: "gpt-5", promptTokens: 999, completionTokens: 1_000, costCny: "0.02", useTimeMs: 850 },
  { id: 9104, createdAt: now - 7_200, model: "claude-haiku-4-5-with-a-rather-long-deployment-name-20251001", promptTokens: 420, completionTokens: 88, costCny: "0.00", useTimeMs: 0 },
  { id: 9103, createdAt: 0, model: "", promptTokens: 0, completionTokens: 0, costCny: "0.00", useTimeMs: 0 },
];

export const usage = (range, extra = {}) => ({
  range,
  costCny: range === "7d" ? "86.40" : "12.57",
  requests: range === "7d" ? 9_412 : 1_284,
  tokens: range === "7d" ? 48_230_000 : 2_345_678,
  promptTokens: range === "7d" ? 46_100_000 : 2_201_000,
  completionTokens: range === "7d" ? 2_130_000 : 144_678,
  heatmap: year(),
  logs,
  ...extra,
});

export const connected = {
  view: { screen: "home" },
  authorized: true,
  accountLabel: "lin@example.com",
  walletEpoch: 1,
  statuses: [row("claude", "ok"), row("codex", "none")],
  balance: { text: "¥128.40", low: false },
  catalogs: {
    claude: {
      enabled: true,
      version: 3,
      agent: "claude",
      tier: "economy",
      default_model: "claude-sonnet-4-5",
      active_model: "kimi-k2",
      claude_mode: "cn",
      models: claudeModels,
    },
  },
  usage: usage("24h"),
};
