// The page shell's state store: the one place that talks to the desktop shell.
// It holds the newest state object, sends every action, guards reads against
// late results and runs the page's timers. Screens read its snapshot and call
// its operations; they never reach the shell themselves.

import { CommandError, type Ipc, type UnlistenFn } from "../ipc";
import type {
  ActionArgs,
  ActionName,
  Agent,
  AppUpdateCheck,
  AppUpdateProgress,
  CopyAction,
  DesktopState,
} from "../contracts";
import { readStored, STORAGE_KEYS, writeStored } from "../storage";

export const PAGES = ["home", "usage", "models", "skills", "mcp", "prompts", "settings"] as const;
export type PageName = (typeof PAGES)[number];

export const MESSAGES = {
  connect: "没能连接客户端服务，请关闭Quorvantix后重新打开。",
  action: "操作没能完成，请再试一次。",
  prompts: "提示词操作没能完成，请再试一次。",
  mcp: "MCP 操作没能完成，请再试一次。",
  skills: "Skill 操作没能完成，请再试一次。",
  tier: "线路没换成，还是原来的线路。",
  model: "默认模型没换成，还是原来的配置。",
  workDir: "没能切换工作目录，请再试一次。",
  cancel: "暂时没能取消安装，请稍后再试。",
  copy: "没能复制，请手动选中并复制。",
  usage: "没能读取用量记录，请再试一次。",
  models: "没能读取可用模型，请再试一次。",
  catalog: "暂时读不到官方 Skill 广场，请稍后再试。",
  updateCheck: "更新检查未完成，当前版本仍可使用。",
  updateApply: "更新未完成，当前版本已保留。",
} as const;

const PAGE_LIST_NAMES: Partial<Record<PageName, string>> = { mcp: "MCP 服务", skills: "Skills", prompts: "提示词" };
const LIST_ACTIONS: Partial<Record<PageName, ActionName>> = {
  prompts: "prompts-list",
  mcp: "mcp-list",
  skills: "skills-list",
};

// Actions whose replies come back at once while the engine works on; they do
// not mark the page busy.
const BACKGROUND_ACTIONS = new Set<ActionName>(["install-suite", "update-tool", "check-updates"]);

// The shell's text for an update the user cancelled.
export const UPDATE_CANCELLED = "更新已取消，当前版本已保留";

export const DAY_MS = 86_400_000;
export const TOOL_CHECK_DELAY_MS = 3_000;
export const CLIENT_CHECK_DELAY_MS = 5_000;
export const FOCUS_SPACING_MS = 5_000;
export const COPIED_MS = 3_000;
export const TOAST_MS = 4_500;

export interface ShellSnapshot {
  state?: DesktopState;
  page: PageName;
  agent: Agent;
  error: string;
  working: boolean;
  copied: string;
  dismissedView: string;
  // The text of the last failure of a Prompts, MCP or Skills run that the
  // page shows itself (beside the form, or in the error banner). The engine
  // answers every failed request of that kind with its error screen as well,
  // whose only way on is "返回首页"; the operation dialog does not open for it.
  pageFailure: string;
  dismissedNotice: string;
  // Part of the notice key: counts every change of the held view and every
  // re-arm of the toast by a specialised path. An action whose reply leaves
  // the view as it was (same screen, same notice) does not count, so the
  // notice the engine keeps in its view is not shown again after it.
  actionCount: number;
  cancelling: boolean;
  range: string;
  usageLoading: boolean;
  modelsLoading: boolean;
  catalogLoading: boolean;
  catalogError: string;
  // Client update items.
  knownUpdate?: AppUpdateCheck;
  versionLabel: string;
  dismissedVersion: string;
  updateDialog?: AppUpdateCheck;
  checkingUpdate: boolean;
  updating: boolean;
  progressText: string;
  // Derived on every change.
  busy: boolean;
  unavailable: boolean;
  installing: boolean;
  anyConnected: boolean;
  selectedConnected: boolean;
  // Connected, but the service cannot be reached right now: no row works and
  // some row is offline (any), or the selected agent's row is offline. Such
  // an agent keeps its connection; only its figures are not current.
  anyUnreachable: boolean;
  selectedUnreachable: boolean;
  noticeKey: string;
  // The toast text, empty while hidden.
  toast: string;
}

// The account a state belongs to: two states are the same account exactly
// when these texts are equal.
export function accountKey(state: DesktopState | undefined): string {
  return JSON.stringify([
    state?.walletEpoch ?? 0,
    state?.workspace?.kind ?? "",
    state?.workspace?.teamId ?? 0,
    state?.workspace?.label ?? "",
    state?.accountLabel ?? "",
  ]);
}

// Keeps the newest state whatever order replies and events arrive in; equal
// revisions replace, an absent revision counts as 0.
export function mergeState(held: DesktopState | undefined, incoming: DesktopState): DesktopState {
  if (!held) return incoming;
  return (incoming.revision ?? 0) >= (held.revision ?? 0) ? incoming : held;
}

export function formatProgress(p: AppUpdateProgress): string {
  const mb = (n: number) => (n / 1_048_576).toFixed(1) + " MB";
  let text = "正在下载更新：" + mb(p.received);
  if (p.total) text += " / " + mb(p.total);
  return text;
}

type Core = Omit<
  ShellSnapshot,
  "busy" | "unavailable" | "installing" | "anyConnected" | "selectedConnected" | "anyUnreachable" | "selectedUnreachable" | "noticeKey" | "toast"
>;

// The outcome of a command that came while the store still ran.
type Outcome<T> = { ok: true; value: T } | { ok: false; reason: unknown };

// One kind of read the page asks for again and again (usage, models, the
// skill catalog). Only the newest read of a kind may settle: seq counts them.
interface AccountRead {
  seq: number;
  // The account key (and agent, where the read is per agent) of the kind's
  // last read; the automatic load skips an account already asked for.
  lastKey: string;
  // The snapshot's flag that is up while the kind's newest read is out.
  readonly loading: "usageLoading" | "modelsLoading" | "catalogLoading";
}

function derive(c: Core): ShellSnapshot {
  const s = c.state;
  const statuses = s?.statuses ?? [];
  const noticeKey = s ? JSON.stringify(s.view) + "#" + c.actionCount : "";
  const notice = s?.view?.notice ?? "";
  return {
    ...c,
    busy: c.working || s?.view?.busy === true || c.updating,
    unavailable: !!s && (s.engineReady === false || (typeof s.engineError === "string" && s.engineError !== "")),
    installing: (s?.installTasks ?? []).some((t) => t.busy),
    anyConnected: statuses.some((r) => r.state === "ok"),
    selectedConnected: statuses.some((r) => r.agent === c.agent && r.state === "ok"),
    anyUnreachable: !statuses.some((r) => r.state === "ok") && statuses.some((r) => r.state === "offline"),
    selectedUnreachable: statuses.some((r) => r.agent === c.agent && r.state === "offline"),
    noticeKey,
    toast: notice && c.dismissedNotice !== noticeKey ? notice : "",
  };
}

function failureText(reason: unknown, fallback: string): string {
  const text = reason instanceof CommandError ? reason.text : reason instanceof Error ? reason.message : typeof reason === "string" ? reason : "";
  return text || fallback;
}

export interface StoreOptions {
  // The window whose focus triggers a refresh (the page's own by default).
  focusTarget?: Pick<Window, "addEventListener" | "removeEventListener">;
  now?: () => number;
  // A state the shell gave before the page first rendered.
  first?: DesktopState;
}

type Timer = ReturnType<typeof setTimeout>;

export class PageShellStore {
  private snap: ShellSnapshot;
  private listeners = new Set<() => void>();
  private generation = 0;
  private running = false;
  private timers = new Set<Timer>();
  private unlisteners: UnlistenFn[] = [];
  private copiedTimer?: Timer;
  private toastTimer?: Timer;
  private lastToastKey = "";
  private lastFocusRefresh = 0;
  private readonly usageRead: AccountRead = { seq: 0, lastKey: "", loading: "usageLoading" };
  private readonly modelsRead: AccountRead = { seq: 0, lastKey: "", loading: "modelsLoading" };
  private readonly catalogRead: AccountRead = { seq: 0, lastKey: "", loading: "catalogLoading" };
  private pageSeq = 0;
  private lastCheckedAt = "";
  private evaluating = false;
  private readonly now: () => number;
  private readonly focusTarget?: StoreOptions["focusTarget"];

  constructor(private readonly ipc: Ipc, options: StoreOptions = {}) {
    this.now = options.now ?? (() => Date.now());
    this.focusTarget = options.focusTarget ?? (typeof window !== "undefined" ? window : undefined);
    this.snap = derive({
      page: "home",
      agent: "claude",
      error: "",
      working: false,
      copied: "",
      dismissedView: "",
      pageFailure: "",
      dismissedNotice: "",
      actionCount: 0,
      cancelling: false,
      range: "24h",
      usageLoading: false,
      modelsLoading: false,
      catalogLoading: false,
      catalogError: "",
      versionLabel: "",
      dismissedVersion: "",
      checkingUpdate: false,
      updating: false,
      progressText: "",
    });
    if (options.first) this.merge(options.first);
  }

  // ---- subscription -------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ShellSnapshot => this.snap;

  private set(patch: Partial<Core>) {
    const {
      busy: _b,
      unavailable: _u,
      installing: _i,
      anyConnected: _a,
      selectedConnected: _s,
      anyUnreachable: _au,
      selectedUnreachable: _su,
      noticeKey: _n,
      toast: _t,
      ...core
    } = this.snap;
    this.snap = derive({ ...core, ...patch });
    this.afterChange();
    this.listeners.forEach((l) => l());
  }

  // ---- life ---------------------------------------------------------------

  // Starts listening, loads the first state and arms the start-up timers.
  start(): void {
    if (this.running) return;
    this.running = true;
    const gen = ++this.generation;
    this.later(TOOL_CHECK_DELAY_MS, () => this.startupToolCheck());
    this.ipc
      .listen<DesktopState>("desktop_progress", (s) => this.live(gen) && this.merge(s))
      .then(
        (unlisten) => {
          if (!this.live(gen)) return unlisten();
          this.unlisteners.push(unlisten);
          return this.ipc.invoke<DesktopState>("desktop_state").then((s) => this.live(gen) && this.merge(s));
        },
      )
      .catch(() => {
        if (this.live(gen)) this.set({ error: MESSAGES.connect });
      });
    this.ipc
      .listen<AppUpdateProgress>("app-update-progress", (p) => {
        if (this.live(gen) && p && typeof p.received === "number") this.set({ progressText: formatProgress(p) });
      })
      .then(
        (unlisten) => (this.live(gen) ? this.unlisteners.push(unlisten) : unlisten()),
        () => {},
      );
    this.later(CLIENT_CHECK_DELAY_MS, () => this.startupClientCheck());
    this.focusTarget?.addEventListener("focus", this.onFocus);
    // A notice that became visible before the store ran hides on its time too.
    this.armToast();
  }

  // Cancels the timers and listeners; results that arrive afterwards are ignored.
  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.generation++;
    this.timers.forEach(clearTimeout);
    this.timers.clear();
    clearTimeout(this.copiedTimer);
    clearTimeout(this.toastTimer);
    this.unlisteners.splice(0).forEach((u) => u());
    this.focusTarget?.removeEventListener("focus", this.onFocus);
  }

  private live(gen: number): boolean {
    return this.running && gen === this.generation;
  }

  private later(ms: number, fn: () => void) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  // ---- the state object ---------------------------------------------------

  merge = (incoming: DesktopState | undefined | null): void => {
    if (!incoming || typeof incoming !== "object") return;
    const held = this.snap.state;
    const next = mergeState(held, incoming);
    if (next === held) return;
    const viewChanged = !held || JSON.stringify(held.view ?? null) !== JSON.stringify(next.view ?? null);
    const actionCount = viewChanged ? this.snap.actionCount + 1 : this.snap.actionCount;
    // The engine keeps its last notice in the view until the next one. The
    // notice of the first state this page holds was raised before the page
    // existed: a page that was reloaded has shown it already, so it stays
    // hidden rather than coming back after every reload.
    const seen = !held && next.view?.notice ? { dismissedNotice: JSON.stringify(next.view) + "#" + actionCount } : {};
    this.set({ state: next, actionCount, ...seen });
  };

  private send(args: ActionArgs): Promise<DesktopState> {
    const clean: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(args)) if (v !== undefined) clean[k] = v;
    return this.ipc.invoke<DesktopState>("desktop_action", clean);
  }

  // Runs a command and hands its outcome on only while this store still runs.
  private guarded<T>(p: Promise<T>): Promise<Outcome<T> | null> {
    const gen = this.generation;
    return p.then(
      (value) => (this.live(gen) ? { ok: true as const, value } : null),
      (reason) => (this.live(gen) ? { ok: false as const, reason } : null),
    );
  }

  private afterChange() {
    const s = this.snap;
    // Toast: hide the notice 4.5 s after its key last changed.
    if (s.noticeKey !== this.lastToastKey) {
      this.lastToastKey = s.noticeKey;
      this.armToast();
    }
    // Remember when the engine last finished a tool update check.
    const tu = s.state?.toolUpdates;
    if (tu && !tu.checking && !tu.error && tu.checkedAt && tu.checkedAt !== this.lastCheckedAt) {
      this.lastCheckedAt = tu.checkedAt;
      const parsed = Date.parse(tu.checkedAt);
      writeStored(STORAGE_KEYS.toolUpdateCheck, String(Number.isNaN(parsed) ? this.now() : parsed));
    }
    if (this.running) this.autoLoads();
  }

  private armToast() {
    clearTimeout(this.toastTimer);
    const s = this.snap;
    if (!s.toast || !this.running) return;
    const key = s.noticeKey;
    this.toastTimer = setTimeout(() => this.set({ dismissedNotice: key }), TOAST_MS);
  }

  private autoLoads() {
    // A load started here changes the snapshot again before its key is
    // remembered; those nested changes must not start a second load.
    if (this.evaluating) return;
    this.evaluating = true;
    try {
      this.startAutoLoad();
    } finally {
      this.evaluating = false;
    }
  }

  private startAutoLoad() {
    const s = this.snap;
    if (s.busy || s.unavailable) return;
    const key = accountKey(s.state);
    if (s.page === "usage" && s.anyConnected && this.usageRead.lastKey !== key) {
      void this.loadUsage(s.range);
    } else if (s.page === "models" && s.selectedConnected && this.modelsRead.lastKey !== key + "|" + s.agent) {
      void this.pageLoader("models", s.agent);
    } else if (s.page === "skills" && s.anyConnected && this.catalogRead.lastKey !== key) {
      void this.loadSkillCatalog(s.agent);
    }
  }

  // ---- timers -------------------------------------------------------------

  private startupToolCheck() {
    const stored = Number(readStored(STORAGE_KEYS.toolUpdateCheck) ?? "");
    if (stored && Number.isFinite(stored) && this.now() - stored < DAY_MS) return;
    void this.guarded(this.send({ action: "check-updates", confirm: false })).then((r) => {
      if (r?.ok) this.merge(r.value);
    });
  }

  private onFocus = () => {
    const s = this.snap;
    if (s.busy || s.unavailable || s.installing || s.state?.authorized !== true) return;
    const now = this.now();
    if (this.lastFocusRefresh !== 0 && now - this.lastFocusRefresh < FOCUS_SPACING_MS) return;
    this.lastFocusRefresh = now;
    void this.guarded(this.send({ action: "refresh", confirm: false })).then((r) => {
      if (r?.ok) this.merge(r.value);
    });
  };

  // ---- the general action path --------------------------------------------

  act = async (action: ActionName, agent?: Agent, confirm = false): Promise<void> => {
    if (this.snap.busy || this.snap.unavailable) return;
    const marks = !BACKGROUND_ACTIONS.has(action);
    this.set({ ...(marks ? { working: true } : {}), dismissedView: "", pageFailure: "", error: "" });
    const r = await this.guarded(this.send({ action, agent, confirm }));
    if (!r) return;
    if (r.ok) this.merge(r.value);
    else this.set({ error: failureText(r.reason, MESSAGES.action) });
    if (marks) this.set({ working: false });
  };

  // ---- specialised paths --------------------------------------------------

  private async special(args: ActionArgs, fallback: string, rearm: boolean, ownFailure = false): Promise<boolean> {
    this.set({ working: true, error: "", pageFailure: "" });
    const r = await this.guarded(this.send(args));
    if (!r) return false;
    let ok = false;
    if (r.ok) {
      this.merge(r.value);
      if (rearm && r.value?.view?.notice) this.set({ dismissedNotice: "", actionCount: this.snap.actionCount + 1 });
      ok = true;
    } else {
      const error = failureText(r.reason, fallback);
      this.set({ error, ...(ownFailure ? { pageFailure: error } : {}) });
    }
    this.set({ working: false });
    // The engine's error screen for a failure the page shows itself goes
    // back to the home view, as a dismissed dialog's would.
    if (!ok && ownFailure && !this.snap.busy && !this.snap.unavailable) {
      void this.guarded(this.send({ action: "home", confirm: false })).then((h) => {
        if (h?.ok) this.merge(h.value);
      });
    }
    return ok;
  }

  runPrompts = (
    action: "prompt-save" | "prompt-enable" | "prompt-delete" | "prompts-list",
    fields: Pick<ActionArgs, "promptId" | "name" | "content"> = {},
  ): Promise<boolean> =>
    this.special({ action, agent: this.snap.agent, confirm: false, ...fields }, MESSAGES.prompts, false, true);

  runMcp = (
    action: "mcp-save" | "mcp-enable" | "mcp-disable" | "mcp-delete" | "mcp-list",
    fields: Pick<ActionArgs, "promptId" | "mcp"> = {},
  ): Promise<boolean> => this.special({ action, agent: this.snap.agent, confirm: false, ...fields }, MESSAGES.mcp, false, true);

  runSkills = (
    action: "skill-import" | "skill-import-zip" | "skill-install-remote" | "skill-enable" | "skill-disable" | "skill-delete" | "skills-list",
    skillDir = "",
  ): Promise<boolean> =>
    this.special({ action, agent: this.snap.agent, confirm: false, skillDir }, MESSAGES.skills, true, true);

  switchTier = async (agent: Agent, tier: string): Promise<void> => {
    if (this.snap.busy || this.snap.unavailable) return;
    await this.special({ action: "switch-tier", agent, confirm: false, tier }, MESSAGES.tier, true);
  };

  // A model card names only the model; the mode is sent only when given.
  selectModel = async (agent: Agent, model: string, mode?: string): Promise<void> => {
    if (this.snap.busy || this.snap.unavailable) return;
    await this.special({ action: "select-model", agent, confirm: false, model, mode }, MESSAGES.model, true);
  };

  setWorkDir = async (workDir: string): Promise<void> => {
    if (this.snap.busy || this.snap.unavailable) return;
    await this.special({ action: "set-work-dir", confirm: false, workDir }, MESSAGES.workDir, true);
  };

  // ---- cancel, copy, dismiss, toast ---------------------------------------

  cancelInstall = async (agent?: Agent): Promise<void> => {
    if (this.snap.cancelling) return;
    this.set({ cancelling: true });
    const r = await this.guarded(this.send({ action: "cancel-install", agent, confirm: false }));
    if (!r) return;
    if (r.ok) this.merge(r.value);
    else this.set({ error: MESSAGES.cancel });
    this.set({ cancelling: false });
  };

  // Resolves to whether the shell put the value on the clipboard.
  copy = async (action: CopyAction, label: string): Promise<boolean> => {
    const r = await this.guarded(this.send({ action, confirm: false }));
    if (!r) return false;
    if (!r.ok) {
      this.set({ error: MESSAGES.copy });
      return false;
    }
    this.merge(r.value);
    this.set({ copied: label });
    clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => this.set({ copied: "" }), COPIED_MS);
    return true;
  };

  dismissDialog = (): void => {
    this.set({ dismissedView: JSON.stringify(this.snap.state?.view ?? null) });
    if (this.snap.busy || this.snap.unavailable) return;
    void this.guarded(this.send({ action: "home", confirm: false })).then((r) => {
      if (r?.ok) this.merge(r.value);
    });
  };

  closeToast = (): void => {
    this.set({ dismissedNotice: this.snap.noticeKey });
  };

  clearError = (): void => {
    this.set({ error: "" });
  };

  // ---- pages and guarded reads --------------------------------------------

  // Makes an agent the selected one without loading anything for it.
  selectAgent = (agent: Agent): void => {
    this.set({ agent });
  };

  goToPage = (page: PageName): void => {
    this.pageSeq++;
    if (page === "usage") this.usageRead.lastKey = "";
    if (page === "models") this.modelsRead.lastKey = "";
    if (page === "skills") this.catalogRead.lastKey = "";
    this.set({ page, error: "" });
    if (page === "skills" || page === "mcp" || page === "prompts") void this.pageLoader(page, this.snap.agent);
  };

  pageLoader = async (page: PageName, agent: Agent): Promise<void> => {
    const seq = ++this.pageSeq;
    this.set({ agent, error: "" });
    if (page === "models") {
      await this.loadModels(agent);
      return;
    }
    const action = LIST_ACTIONS[page];
    if (!action) return;
    const r = await this.guarded(this.send({ action, agent, confirm: false }));
    if (!r) return;
    if (r.ok) this.merge(r.value);
    else if (seq === this.pageSeq && this.snap.page === page) {
      this.set({ error: failureText(r.reason, "没能读取" + PAGE_LIST_NAMES[page] + "，请再试一次。") });
    }
    // A list that did not load starts no catalog load of its own.
    if (page === "skills" && r.ok) await this.loadSkillCatalog(agent);
  };

  // Asks for one read of a kind: remembers its account (followed by scope
  // where the read is per agent) as the kind's last key, applies starting
  // with the kind's loading flag raised, and hands the outcome to settle
  // only while the account is the one the read was asked for. A read that a
  // newer one of its kind overtook, or that came after the store stopped,
  // settles nothing and leaves the flag to the newer one; any other clears it.
  private async readForAccount(
    read: AccountRead,
    scope: string,
    starting: Partial<Core>,
    args: ActionArgs,
    settle: (r: Outcome<DesktopState>) => void,
  ): Promise<void> {
    const seq = ++read.seq;
    const key = accountKey(this.snap.state);
    read.lastKey = key + scope;
    this.set({ ...starting, [read.loading]: true });
    const r = await this.guarded(this.send(args));
    if (!r || seq !== read.seq) return;
    if (accountKey(this.snap.state) === key) settle(r);
    this.set({ [read.loading]: false });
  }

  private loadModels(agent: Agent): Promise<void> {
    const args: ActionArgs = { action: "catalog-load", agent, confirm: false };
    return this.readForAccount(this.modelsRead, "|" + agent, {}, args, (r) => {
      if (r.ok) this.merge(r.value);
      else if (this.snap.page === "models") this.set({ error: failureText(r.reason, MESSAGES.models) });
    });
  }

  loadUsage = async (range: string): Promise<void> => {
    // A failed load puts back the range of the figures still shown.
    const previous = this.snap.state?.usage?.range || this.snap.range;
    // A new load clears the banner of the last one, so an error never
    // outlives the load that caused it.
    const args: ActionArgs = { action: "usage-load", confirm: false, range };
    await this.readForAccount(this.usageRead, "", { range, error: "" }, args, (r) => {
      if (r.ok) {
        this.merge(r.value);
        // The engine answers any range it does not know with 24h.
        const answered = r.value?.usage?.range;
        if (answered) this.set({ range: answered });
      } else {
        this.set({ range: previous });
        if (this.snap.page === "usage") this.set({ error: failureText(r.reason, MESSAGES.usage) });
      }
    });
  };

  // The way on from "the service cannot be reached" on the Usage and Models
  // pages: the engine checks the connections again, and when the page's
  // agent works again its figures are read afresh (unless the state's change
  // has started that read already).
  recheck = async (): Promise<void> => {
    await this.act("refresh");
    const s = this.snap;
    if (s.busy || s.unavailable) return;
    if (s.page === "usage" && s.anyConnected && !s.usageLoading) await this.loadUsage(s.range);
    else if (s.page === "models" && s.selectedConnected && !s.modelsLoading) await this.loadModels(s.agent);
  };

  loadSkillCatalog = async (agent: Agent): Promise<void> => {
    if (!this.snap.anyConnected) {
      this.set({ catalogError: "" });
      return;
    }
    const args: ActionArgs = { action: "skills-catalog-load", agent, confirm: false };
    await this.readForAccount(this.catalogRead, "", { catalogError: "" }, args, (r) => {
      if (r.ok) this.merge(r.value);
      else this.set({ catalogError: failureText(r.reason, MESSAGES.catalog) });
    });
  };

  // ---- client update ------------------------------------------------------

  private knownFrom(result: AppUpdateCheck | undefined) {
    const offered = !!result && result.available === true;
    return {
      knownUpdate: offered ? result : undefined,
      versionLabel: offered ? result!.version || "新版本" : "",
    };
  }

  private startupClientCheck() {
    const stored = Number(readStored(STORAGE_KEYS.clientUpdateCheck) ?? "");
    if (stored && Number.isFinite(stored) && this.now() - stored < DAY_MS) return;
    writeStored(STORAGE_KEYS.clientUpdateCheck, String(this.now()));
    void this.guarded(this.ipc.invoke<AppUpdateCheck>("check_app_update")).then((r) => {
      if (r?.ok && r.value?.available === true) this.set(this.knownFrom(r.value));
    });
  }

  checkClientUpdate = async (): Promise<void> => {
    this.set({ checkingUpdate: true, error: "" });
    const r = await this.guarded(this.ipc.invoke<AppUpdateCheck>("check_app_update"));
    if (!r) return;
    if (r.ok) {
      const offered = r.value?.available === true;
      this.set({
        ...this.knownFrom(r.value),
        ...(offered ? { dismissedVersion: "" } : {}),
        updateDialog: r.value ?? { available: false },
      });
    } else {
      this.set({ error: failureText(r.reason, MESSAGES.updateCheck) });
    }
    this.set({ checkingUpdate: false });
  };

  openUpdate = (): void => {
    if (this.snap.knownUpdate) this.set({ updateDialog: this.snap.knownUpdate });
    else void this.checkClientUpdate();
  };

  // The home page's 检查更新 answers as the Settings page's check does: the
  // dialog says what was found, up to date included, and a failed check says
  // why in the error banner. The tools' own check reports in the state.
  checkBoth = (): void => {
    void this.guarded(this.ipc.invoke<AppUpdateCheck>("check_app_update")).then((r) => {
      if (!r) return;
      if (!r.ok) {
        this.set({ error: failureText(r.reason, MESSAGES.updateCheck) });
        return;
      }
      const offered = r.value?.available === true;
      this.set({ ...this.knownFrom(r.value), ...(offered ? { dismissedVersion: "" } : {}), updateDialog: r.value ?? { available: false } });
    });
    void this.act("check-updates");
  };

  installUpdate = async (): Promise<void> => {
    const version = this.snap.updateDialog?.version;
    if (!version) return;
    this.set({ updating: true, progressText: "正在准备更新……" });
    const r = await this.guarded(this.ipc.invoke("apply_app_update", { version, confirm: true }));
    if (!r) return;
    if (!r.ok) {
      // Only the shell's own cancellation stays silent; any other failure,
      // even one that mentions a cancellation, is the user's to see.
      const text = failureText(r.reason, "");
      if (text !== UPDATE_CANCELLED) this.set({ error: text || MESSAGES.updateApply });
    }
    this.set({ updating: false });
  };

  // Closes the dialog and asks a running update to stop. The page stays busy
  // until the update command itself has settled: past its last cancellable
  // step the shell installs anyway, and nothing else may start meanwhile.
  closeUpdateDialog = (): void => {
    const wasUpdating = this.snap.updating;
    this.set({ updateDialog: undefined });
    if (wasUpdating) void this.ipc.invoke("cancel_app_update").catch(() => {});
  };

  dismissUpdateBanner = (): void => {
    this.set({ dismissedVersion: this.snap.versionLabel });
  };
}
