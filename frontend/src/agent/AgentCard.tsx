import {
  Activity,
  ArrowUpRight,
  CircleCheck,
  Circle,
  Download,
  LoaderCircle,
  MessageSquare,
  Monitor,
  Play,
  SquareTerminal,
  Wrench,
  type LucideIcon,
} from "lucide-react";
import type { Agent, ComponentStatus, TierOption } from "../contracts";
import { Badge, Banner, BannerDescription, BannerTitle, Button, Card, CardSurface, Spinner, cn, typeClass, useScrollFade, weight } from "../kit";
import { Segmented } from "../parts/segmented";
import type { ButtonVariant } from "../kit";
import type { DesktopState } from "../contracts";
import { AgentLogo } from "./AgentLogo";
import { Words } from "../parts/words";
import {
  INSTALL_PHASES,
  SOURCE_LABELS,
  TIER_NOTES,
  claudeModelBlock,
  currentPhase,
  decideCard,
  selectedTier,
  type CardModel,
  type PrimaryIcon,
} from "./decide";

export interface AgentCardProps {
  agent: Agent;
  name: string;
  description: string;
  state?: DesktopState;
  busy: boolean;
  unavailable: boolean;
  cancelling: boolean;
  recommended?: boolean;
  demotePrimary?: boolean;
  // A card beside this one shows its row of connection checks: this card
  // keeps the row's space when it has none, so the main buttons of both
  // stand on one line.
  checksBeside?: boolean;
  act: (action: "install-suite" | "launch" | "repair" | "connect" | "open-web" | "launch-gui" | "check" | "test-chat" | "support", agent?: Agent) => void;
  cancelInstall: (agent: Agent) => void;
  onSwitchTier?: (agent: Agent, tier: string) => void;
  onSelectModel?: (agent: Agent, choice: { mode: "native" | "cn"; model?: string }) => void;
  onOpenModels?: (agent: Agent) => void;
}

const PRIMARY_ICONS: Record<Exclude<PrimaryIcon, "spinner">, LucideIcon> = {
  "loader-circle": LoaderCircle,
  "square-terminal": SquareTerminal,
  download: Download,
  wrench: Wrench,
  "arrow-up-right": ArrowUpRight,
};

// Screen readers hear which agent a button acts on when its label does not say.
function Who({ name }: { name: string }) {
  return <span className="sr-only"> · {name}</span>;
}

const BOX = "rounded-[10px] bg-surface-2 px-3 py-2.5 ring-1 ring-[color-mix(in_srgb,var(--border)_70%,transparent)]";
// The switches inside a box take the box's softer edge.
const SWITCH_RING = "ring-[color-mix(in_srgb,var(--border)_70%,transparent)]";

const MODEL_MODES = [
  { key: "native", text: "原版 Claude" },
  { key: "cn", text: "国产省钱" },
] as const;

export function AgentCard(props: AgentCardProps) {
  const { agent, name, description, state, busy, unavailable, cancelling, recommended = false, demotePrimary = false, act, cancelInstall } = props;
  const m = decideCard({ agent, state, busy, unavailable, demotePrimary });
  const tiers = m.row?.tiers ?? [];
  const blockedByState = m.locked || m.installing || m.accountDisabled;
  const fade = useScrollFade<HTMLDivElement>();

  return (
    <CardSurface className="h-full">
      {/* Focus falls back to the card when one of its controls goes away. */}
      <article aria-label={name} data-agent={agent} data-focus-anchor tabIndex={-1} className="h-full rounded-xl [border-radius:inherit]">
        {/* At most as tall as the window, so the card's head and its main action are in view together; what lies between scrolls within the card, under a fade, and nothing lies over it. */}
        <Card className="h-full max-h-[calc(100dvh-2rem)] gap-4 p-5 @max-[34rem]/home:gap-3 @max-[34rem]/home:p-4">
          <CardHeading m={m} agent={agent} name={name} note={(!m.statusUnknown && m.row?.note) || description} recommended={recommended} />

          {/* The side and end insets leave room for the focus rings of the controls inside. */}
          <div ref={fade} data-slot="card-body" className="scroll-fade -m-1 flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto p-1 [--scroll-fade-size:16px] @max-[34rem]/home:gap-3">
            <Components m={m} name={name} agent={agent} act={act} />

            {m.failureBanner && (
              <Banner status="error" contrast="low" size="compact" role="alert">
                <BannerTitle>{m.failureBanner.message}</BannerTitle>
                {m.failureCode && <BannerDescription>错误码：{m.failureCode}</BannerDescription>}
              </Banner>
            )}

            {m.installing && <PhaseStrip component={m.phaseComponent} />}

            {m.task && <TaskStrip m={m} agent={agent} name={name} cancelling={cancelling} act={act} cancelInstall={cancelInstall} />}

            {m.works && tiers.length > 1 && props.onSwitchTier && (
              <TierSwitch
                name={name}
                tiers={tiers}
                current={m.row?.tier}
                disabled={blockedByState}
                onPick={(tier) => props.onSwitchTier!(agent, tier)}
              />
            )}

            {agent === "claude" && m.works && m.catalog?.enabled && props.onSelectModel && (
              <ClaudeModels
                m={m}
                name={name}
                disabled={blockedByState}
                onSelect={(choice) => props.onSelectModel!("claude", choice)}
                onOpenModels={props.onOpenModels ? () => props.onOpenModels!("claude") : undefined}
              />
            )}

            {agent === "codex" && m.works && m.catalog?.enabled && (m.catalog.active_model || m.catalog.default_model) && (
              <ModelBox
                slot="codex-model"
                label="当前默认模型"
                model={(m.catalog.active_model || m.catalog.default_model)!}
                note="已自动精简下拉菜单，只保留本档最新主力"
                name={name}
                disabled={blockedByState}
                onOpenModels={props.onOpenModels ? () => props.onOpenModels!("codex") : undefined}
              />
            )}
          </div>

          <CardFooter m={m} agent={agent} name={name} act={act} checksBeside={props.checksBeside === true} />
        </Card>
      </article>
    </CardSurface>
  );
}

// The card's head: the agent's mark, its name with the recommendation, the
// status badge and the one-line note below.
function CardHeading({ m, agent, name, note, recommended }: { m: CardModel; agent: Agent; name: string; note: string; recommended: boolean }) {
  return (
    <header>
      <div className="flex items-center gap-3">
        <div className="flex size-10 shrink-0 items-center justify-center rounded-[10px] bg-surface-2 ring-1 ring-border">
          <AgentLogo agent={agent} size={22} />
        </div>
        <div className="flex min-w-0 flex-col gap-1">
          <div className="flex flex-wrap items-center gap-x-2 gap-y-1">
            <h2 className={cn("whitespace-nowrap text-foreground", typeClass("title"))} style={weight("semibold")}>
              {name}
            </h2>
            {recommended && (
              <Badge size="compact" color="accent" className="shrink-0">
                推荐先装
              </Badge>
            )}
          </div>
          <div>
            <Badge variant="dot" size="compact" color={m.badgeColor} data-slot="agent-status">
              {m.badgeText}
            </Badge>
          </div>
        </div>
      </div>
      <p className={cn("mt-2 text-pretty text-muted-foreground", typeClass("body"))}>
        <Words text={note} />
      </p>
    </header>
  );
}

// The install task's line: its progress or error, with the cancel while it
// runs and the retry and diagnostics once it has failed.
function TaskStrip({
  m,
  agent,
  name,
  cancelling,
  act,
  cancelInstall,
}: {
  m: CardModel;
  agent: Agent;
  name: string;
  cancelling: boolean;
  act: AgentCardProps["act"];
  cancelInstall: AgentCardProps["cancelInstall"];
}) {
  const task = m.task!;
  return (
    <div
      role={task.error ? "alert" : "status"}
      data-slot="task-strip"
      className={cn(
        "flex flex-wrap items-center justify-between gap-2 rounded-[10px] px-3 py-2",
        typeClass("caption"),
        task.error ? "bg-destructive-light text-destructive" : "bg-surface-2 text-muted-foreground",
      )}
    >
      <div className="min-w-0">
        {task.error || task.line}
        {task.error && m.failureCode ? "（错误码：" + m.failureCode + "）" : ""}
      </div>
      <span className="flex items-center gap-1">
        {task.busy && (
          <Button variant="ghost" size="compact" disabled={cancelling} onClick={() => cancelInstall(agent)}>
            取消安装
            <Who name={name} />
          </Button>
        )}
        {!task.busy && (task.error || task.cancelled) && (
          <Button variant="primary" size="compact" disabled={m.locked} onClick={() => act("install-suite", agent)}>
            重试安装
            <Who name={name} />
          </Button>
        )}
        {!task.busy && task.error && (
          <Button variant="ghost" size="compact" disabled={m.locked} onClick={() => act("support")}>
            查看诊断
            <Who name={name} />
          </Button>
        )}
      </span>
    </div>
  );
}

// A model block of the card: what it shows, the model in force with the way
// to change it, and a line on what the engine did with the catalog.
function ModelBox({
  slot,
  label,
  model,
  note,
  name,
  disabled,
  onOpenModels,
}: {
  slot: string;
  label: string;
  model: string;
  note: string;
  name: string;
  disabled: boolean;
  onOpenModels?: () => void;
}) {
  return (
    <div className={cn(BOX, "flex flex-col gap-1.5")} data-slot={slot}>
      <div className="flex items-center justify-between gap-2">
        <div className={cn("text-muted-foreground", typeClass("caption"))}>{label}</div>
        {onOpenModels && (
          <button
            type="button"
            disabled={disabled}
            onClick={onOpenModels}
            className={cn("text-muted-foreground hover:text-foreground disabled:opacity-50", typeClass("micro"))}
          >
            换模型 →
            <Who name={name} />
          </button>
        )}
      </div>
      <div className={cn("truncate font-mono text-foreground", typeClass("caption"))}>{model}</div>
      <div className={cn("text-muted-foreground", typeClass("micro"))}>{note}</div>
    </div>
  );
}

// The card's foot: the desktop app's button and the main action on one row,
// the connection checks below. It is part of the card's flow rather than held
// at the window's bottom edge, so in a short window it never lies over the
// card's own controls; in a card stretched to its neighbour's height it sits
// at the card's bottom, so the buttons of cards side by side stand on one
// line.
function CardFooter({
  m,
  agent,
  name,
  act,
  checksBeside,
}: {
  m: CardModel;
  agent: Agent;
  name: string;
  act: AgentCardProps["act"];
  checksBeside: boolean;
}) {
  const PrimaryIconC = m.primary.icon === "spinner" ? undefined : PRIMARY_ICONS[m.primary.icon];
  return (
    <footer className="flex shrink-0 flex-col gap-2 pt-2">
      <div className="flex flex-wrap gap-2 [&>*]:min-w-[7.5rem] [&>*]:flex-1">
        {m.showOpenDesktop && (
          <Button variant={m.desktopVariant} leadingIcon={Play} disabled={m.locked || m.installing} onClick={() => act("launch-gui", agent)}>
            打开桌面版
            <Who name={name} />
          </Button>
        )}
        {m.showInstallDesktop && !m.task?.error && (
          <Button variant={m.desktopVariant} leadingIcon={Download} disabled={m.locked || m.installing} onClick={() => act("install-suite", agent)}>
            安装桌面版
            <Who name={name} />
          </Button>
        )}
        <Button
          data-part="agent-primary"
          data-action={m.primary.action}
          variant={m.primary.variant as ButtonVariant}
          // While installing the label stays beside the spinner, so the
          // button says what it waits for.
          leadingIcon={m.primary.icon === "spinner" ? Spinner : PrimaryIconC}
          aria-busy={m.primary.icon === "spinner" || undefined}
          disabled={m.primary.disabled}
          onClick={() => act(m.primary.action, agent)}
        >
          {m.primary.label}
          <Who name={name} />
        </Button>
      </div>
      {m.showChecks && (
        <div className="flex justify-end gap-1 border-t border-[color-mix(in_srgb,var(--border)_60%,transparent)] pt-2">
          <Button variant="ghost" size="compact" leadingIcon={Activity} disabled={m.checksDisabled} onClick={() => act("check", agent)}>
            检查连接
            <Who name={name} />
          </Button>
          {m.works && (
            <Button variant="ghost" size="compact" leadingIcon={MessageSquare} disabled={m.checksDisabled} onClick={() => act("test-chat", agent)}>
              测试对话
              <Who name={name} />
            </Button>
          )}
        </div>
      )}
      {/* The checks row's space, taken only while the cards stand side by side. */}
      {!m.showChecks && checksBeside && (
        <div aria-hidden data-slot="checks-space" className="hidden border-t border-transparent pt-2 md:flex">
          <span className="h-7" />
        </div>
      )}
    </footer>
  );
}

function Components({ m, name, agent, act }: { m: CardModel; name: string; agent: Agent; act: AgentCardProps["act"] }) {
  const t = m.tool;
  const rows = [
    {
      key: "cli",
      label: "命令行",
      Icon: SquareTerminal,
      installed: !!t?.cliInstalled,
      version: t?.cliVersion,
      available: true,
      pending: m.cliRowPending,
      install: false,
    },
    {
      key: "gui",
      label: "桌面版",
      Icon: Monitor,
      installed: !!t?.guiInstalled,
      version: t?.guiVersion,
      available: t ? !!t.guiAvailable : true,
      pending: !t || m.desktopPending,
      install: m.desktopRowInstall,
    },
  ];
  return (
    <div role="list" aria-label={name + " 组件"} className="flex flex-col">
      {rows.map((r, i) => {
        const bright = r.installed && !r.pending;
        return (
          <div
            role="listitem"
            key={r.key}
            data-component={r.key}
            className={cn(
              "flex min-h-9 items-center justify-between gap-3 py-1.5",
              i < rows.length - 1 && "border-b border-[color-mix(in_srgb,var(--border)_60%,transparent)]",
            )}
          >
            <span className={cn("flex items-center gap-2", typeClass("body"), bright ? "text-foreground" : "text-muted-foreground")}>
              <r.Icon size={14} strokeWidth={1.75} aria-hidden />
              {r.label}
            </span>
            {r.pending ? (
              <span role="img" aria-label="检测中" className="h-4 w-16 animate-pulse rounded bg-hover" />
            ) : r.installed ? (
              <Badge variant="ghost" size="compact" color="green">
                {r.version || "已安装"}
              </Badge>
            ) : r.install ? (
              <Button variant="ghost" size="compact" leadingIcon={Download} disabled={m.locked || m.installing} onClick={() => act("install-suite", agent)}>
                安装{r.label}
                <Who name={name} />
              </Button>
            ) : (
              <Badge variant="ghost" size="compact" color="gray">
                {r.available ? "待安装" : "暂不支持"}
              </Badge>
            )}
          </div>
        );
      })}
    </div>
  );
}

function PhaseStrip({ component }: { component?: ComponentStatus }) {
  const at = currentPhase(component?.phase);
  const source = component?.source ? SOURCE_LABELS[component.source] : undefined;
  return (
    <div data-slot="phase-strip" className="@container/phases flex flex-col gap-2 rounded-[10px] border border-border bg-surface-2 px-3 py-2.5">
      {/* In a narrow card the steps stand two by two and the source badge
          takes its own line, whole, instead of wrapping or clipping. */}
      <div className="flex flex-wrap items-center justify-between gap-2">
        <ol aria-label="安装步骤" className="grid grid-cols-2 gap-x-3 gap-y-1 @min-[15rem]/phases:flex @min-[15rem]/phases:items-center">
          {INSTALL_PHASES.map((p, i) => {
            const state = i < at ? "done" : i === at ? "current" : "todo";
            return (
              <li key={p.key} data-step={state} aria-current={state === "current" ? "step" : undefined} className={cn("flex items-center gap-1.5", typeClass("caption"))}>
                {state === "done" ? (
                  <CircleCheck size={13} className="text-success" aria-hidden />
                ) : state === "current" ? (
                  <LoaderCircle size={13} className="animate-spin text-fluid-accent" aria-hidden />
                ) : (
                  <Circle size={13} className="text-muted-foreground opacity-60" aria-hidden />
                )}
                <div className={state === "todo" ? "text-muted-foreground" : "text-foreground"}>{p.label}</div>
              </li>
            );
          })}
        </ol>
        {source && (
          <Badge size="compact" color="gray" className="shrink-0">
            来源：{source}
          </Badge>
        )}
      </div>
    </div>
  );
}

function TierSwitch({
  name,
  tiers,
  current,
  disabled,
  onPick,
}: {
  name: string;
  tiers: TierOption[];
  current?: string;
  disabled: boolean;
  onPick: (tier: string) => void;
}) {
  const sel = selectedTier({ tiers, tier: current } as never);
  const note = sel ? TIER_NOTES[sel.name] : undefined;
  return (
    <div data-slot="tier-switch" className={cn(BOX, "flex flex-col gap-1.5")}>
      <div className="flex items-center justify-between gap-2">
        <div className={cn("text-muted-foreground", typeClass("caption"))}>当前线路</div>
        {sel?.recommended && (
          <Badge size="compact" color="accent">
            推荐
          </Badge>
        )}
      </div>
      <Segmented
        label={name + " 线路档位"}
        disabled={disabled}
        fill
        className={SWITCH_RING}
        options={tiers.map((t) => ({ key: t.name, text: t.label }))}
        value={current}
        onPick={onPick}
      />
      {note && <div className={cn("text-muted-foreground", typeClass("micro"))}>{note}</div>}
    </div>
  );
}

function ClaudeModels({
  m,
  name,
  disabled,
  onSelect,
  onOpenModels,
}: {
  m: CardModel;
  name: string;
  disabled: boolean;
  onSelect: (choice: { mode: "native" | "cn"; model?: string }) => void;
  onOpenModels?: () => void;
}) {
  const b = claudeModelBlock(m.catalog);
  if (b.kind === "none") return null;
  if (b.kind === "current") {
    return (
      <ModelBox
        slot="claude-current"
        label="当前主力"
        model={b.current}
        note="已自动同步本档最新 Claude 主力模型"
        name={name}
        disabled={disabled}
        onOpenModels={onOpenModels}
      />
    );
  }
  return (
    <div className={cn(BOX, "flex flex-col gap-1.5")} data-claude-mode-switcher="">
      <div className="flex items-center justify-between gap-2">
        <div className={cn("shrink-0 text-muted-foreground", typeClass("caption"))}>模型模式</div>
        {b.current && <div className={cn("min-w-0 truncate font-mono text-muted-foreground", typeClass("micro"))}>{b.current}</div>}
      </div>
      <Segmented<"native" | "cn">
        label="Claude Code 模型模式"
        disabled={disabled}
        fill
        className={SWITCH_RING}
        options={MODEL_MODES}
        value={b.cnMode ? "cn" : "native"}
        onPick={(k) => (k === "native" ? onSelect({ mode: "native" }) : onSelect({ mode: "cn", model: b.alternatives[0] }))}
      />
      <div className={cn("text-muted-foreground", typeClass("micro"))}>
        {b.cnMode ? "四槽位已统一走 " + b.current + "，更省钱且后台子任务不报错" : "已自动同步本档最新 Sonnet / Opus / Haiku 三档"}
      </div>
      {b.chips.length > 0 && (
        <div role="group" aria-label="选择国产平替模型" className="mt-0.5 flex flex-wrap gap-1">
          {b.chips.map((id) => {
            const pressed = id === b.current;
            return (
              <button
                key={id}
                type="button"
                aria-pressed={pressed}
                disabled={disabled}
                onClick={() => !pressed && onSelect({ mode: "cn", model: id })}
                className={cn(
                  "rounded-lg border px-2 py-0.5 font-mono disabled:opacity-50",
                  typeClass("micro"),
                  pressed
                    ? "border-[color-mix(in_srgb,var(--primary)_40%,transparent)] bg-active text-foreground"
                    : "border-border bg-background text-muted-foreground hover:text-foreground",
                )}
              >
                {id}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
