// Small state objects for the home screen's browser checks. Each is a patch
// on the stand-in's state: keys set to undefined drop out of the next push.

const row = (agent, state, badge, extra = {}) => ({
  installed: state !== "nocli",
  configured: state === "ok",
  running: false,
  agent,
  name: agent === "claude" ? "Claude Code" : "Codex",
  badge,
  state,
  button: "",
  action: "",
  ...extra,
});

const tool = (agent, extra = {}) => ({
  agent,
  cliInstalled: true,
  guiInstalled: true,
  cliVersion: "2.1.0",
  guiVersion: "1.4.2",
  guiAvailable: true,
  inspected: true,
  guiInspected: true,
  ...extra,
});

const tiers = [
  { name: "economy", label: "省钱", recommended: true },
  { name: "balanced", label: "均衡" },
  { name: "stable", label: "稳定" },
];

const cleared = {
  view: { screen: "home" },
  balance: undefined,
  accountLabel: undefined,
  workspace: undefined,
  workDir: undefined,
  recentDirs: undefined,
  today: undefined,
  catalogs: undefined,
  tools: undefined,
  installTasks: undefined,
  engineError: undefined,
  version: "0.2.0-beta.14",
  toolUpdates: { checking: false },
};

const connected = {
  ...cleared,
  authorized: true,
  accountLabel: "lin@example.com",
  statuses: [
    row("claude", "ok", "已接通", { tier: "economy", tiers }),
    row("codex", "ok", "已接通", { tier: "balanced", tiers }),
  ],
  tools: [tool("claude"), tool("codex", { guiInstalled: false, guiVersion: undefined })],
  balance: { text: "¥128.40", low: false },
  today: { costCny: "3.27", requests: 1284, tokens: 2_345_678 },
  workDir: "/home/lin/Quorvantix工作区",
  recentDirs: ["/home/lin/Quorvantix工作区", "/home/lin/a/proj", "/home/lin/b/proj"],
  catalogs: {
    claude: {
      enabled: true,
      version: 3,
      agent: "claude",
      tier: "economy",
      default_model: "claude-sonnet-x",
      claude_mode: "cn",
      active_model: "kimi-k2",
      cn_alternatives: ["kimi-k2", "glm-4.6", "qwen3-coder", "deepseek-v3", "minimax-m2"].map((id) => ({ id, display_name: id })),
      models: [],
    },
    codex: { enabled: true, version: 3, agent: "codex", tier: "balanced", default_model: "gpt-5-codex", models: [] },
  },
};

export const fixtures = {
  fresh: {
    ...cleared,
    authorized: false,
    statuses: [row("claude", "nocli", "还没安装"), row("codex", "nocli", "还没安装")],
    tools: [
      tool("claude", { cliInstalled: false, guiInstalled: false, cliVersion: undefined, guiVersion: undefined }),
      tool("codex", { cliInstalled: false, guiInstalled: false, cliVersion: undefined, guiVersion: undefined }),
    ],
  },
  personal: connected,
  team: { ...connected, workspace: { kind: "team", label: "研究组", teamId: 7 }, balance: { text: "¥12.00", low: true, hint: "余额不足 20 元", red: true } },
  installing: {
    ...connected,
    statuses: [row("claude", "ok", "已接通", { tier: "economy", tiers }), row("codex", "nocli", "还没安装")],
    tools: [
      tool("claude", {
        guiInstalled: false,
        guiVersion: undefined,
        guiInstall: { status: "running", phase: "download", source: "official", message: "", updatedAt: "" },
      }),
      tool("codex", {
        cliInstalled: false,
        guiInstalled: false,
        cliVersion: undefined,
        guiVersion: undefined,
        cliInstall: { status: "running", phase: "verify", source: "npmmirror", message: "", updatedAt: "" },
      }),
    ],
    installTasks: [
      { agent: "claude", line: "正在下载官方桌面版（42%）", busy: true },
      { agent: "codex", line: "正在安装命令行工具", busy: true },
    ],
  },
  failure: {
    ...connected,
    statuses: [row("claude", "ok", "已接通", { tier: "economy", tiers }), row("codex", "nocli", "还没安装")],
    tools: [
      tool("claude"),
      tool("codex", {
        cliInstalled: false,
        guiInstalled: false,
        cliVersion: undefined,
        guiVersion: undefined,
        cliInstall: {
          status: "failed",
          phase: "download",
          message: "",
          updatedAt: "",
          failure: { code: "network", stage: "download", nativeCode: "ETIMEDOUT", message: "下载超时，请检查网络后重试", retryable: true },
        },
      }),
    ],
    installTasks: [{ agent: "codex", line: "", busy: false, error: "命令行工具没装上" }],
  },
  engineDown: { ...connected, engineError: "客户端服务意外停止，请关闭后重新打开。" },
};

// Wraps the stand-in's bridge: replies to the listed actions wait until the
// test releases them, and the update check answers what the test sets.
export const holdScript = `(() => {
  const inner = window.webkit.messageHandlers.quorvantix;
  const h = { hold: new Set(), held: [], update: null };
  window.__home = h;
  window.__release = () => { const next = h.held.shift(); if (next) next(); return !!next; };
  window.webkit.messageHandlers.quorvantix = {
    postMessage(text) {
      const { command, args } = JSON.parse(text);
      if (command === "check_app_update" && h.update) {
        window.__standIn.calls.push({ command, args });
        return Promise.resolve(JSON.stringify({ ok: true, value: h.update }));
      }
      const reply = inner.postMessage(text);
      if (command !== "desktop_action" || !h.hold.has(args.action)) return reply;
      return new Promise((resolve) => h.held.push(() => resolve(reply)));
    },
  };
})();`;
