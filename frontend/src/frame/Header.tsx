import { Button, FluidHoverHighlight, Spinner, cn, typeClass, weight, useFluidHover } from "../kit";
import { AGENTS, AGENT_NAMES, type Agent } from "../contracts";
import { AgentLogo } from "../agent/AgentLogo";
import { usePageShell, usePageShellStore } from "../shell/context";
import type { PageShellStore } from "../shell/store";
import { PAGE_TITLES, toolsWithUpdates } from "../home/derive";

// Sends update-tool for each agent in turn, each after the previous reply.
export async function updateAll(store: Pick<PageShellStore, "act">, agents: Agent[]): Promise<void> {
  for (const agent of agents) await store.act("update-tool", agent);
}

const SWITCH_PAGES = new Set(["models", "skills", "mcp", "prompts"]);

export function Header() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const { title, subtitle } = PAGE_TITLES[snap.page];
  const updates = toolsWithUpdates(snap.state);
  const checking = snap.state?.toolUpdates?.checking === true;
  const locked = snap.busy || snap.unavailable;
  return (
    <header data-slot="page-header" className="flex items-start justify-between gap-3">
      <div className="flex min-w-0 flex-col gap-1">
        {/* A narrow window takes the compact display size so the title keeps
            its line beside the header's buttons. */}
        <h1 className={cn(typeClass("display"), "max-[960px]:text-[length:var(--fs-display-compact,24px)] max-[960px]:leading-[var(--lh-display-compact,30px)]")} style={weight("bold")}>
          {title}
        </h1>
        <p className={cn("text-muted-foreground", typeClass("body"))}>{subtitle}</p>
      </div>
      {snap.page === "home" && (
        <div className="flex shrink-0 items-center gap-2">
          {snap.versionLabel && (
            <Button
              size="compact"
              variant={updates.length ? "tertiary" : "primary"}
              disabled={snap.checkingUpdate || snap.updating}
              onClick={() => store.openUpdate()}
            >
              Quorvantix 有更新
            </Button>
          )}
          {updates.length > 0 ? (
            <Button size="compact" variant="primary" disabled={locked || snap.installing} onClick={() => void updateAll(store, updates)}>
              全部更新
            </Button>
          ) : (
            <Button size="compact" variant="tertiary" disabled={locked || checking} onClick={() => store.checkBoth()}>
              {checking ? (
                <span className="inline-flex items-center gap-1">
                  <Spinner size={14} />
                  正在检查
                </span>
              ) : (
                "检查更新"
              )}
            </Button>
          )}
        </div>
      )}
      {SWITCH_PAGES.has(snap.page) && (
        <AgentSwitch
          selected={snap.agent}
          disabled={snap.busy || snap.modelsLoading}
          onPick={(a) => void store.pageLoader(snap.page, a)}
        />
      )}
    </header>
  );
}

function AgentSwitch({ selected, disabled, onPick }: { selected: Agent; disabled: boolean; onPick: (a: Agent) => void }) {
  const hover = useFluidHover({ axis: "x" });
  return (
    <div
      role="group"
      aria-label="选择助手"
      ref={hover.containerRef}
      {...hover.handlers}
      className="relative flex gap-0.5 rounded-[10px] bg-background p-0.5 ring-1 ring-border"
    >
      <FluidHoverHighlight hover={hover} className="rounded-lg" />
      {AGENTS.map((a, i) => (
        <button
          key={a}
          ref={(el) => hover.registerItem(i, el)}
          type="button"
          aria-pressed={a === selected}
          disabled={disabled}
          onClick={() => onPick(a)}
          className={cn(
            "relative flex h-7 items-center gap-1.5 rounded-lg px-2.5 disabled:opacity-50",
            typeClass("caption"),
            a === selected ? "bg-active text-foreground" : "text-muted-foreground hover:text-foreground",
          )}
        >
          <AgentLogo agent={a} size={14} />
          {AGENT_NAMES[a]}
        </button>
      ))}
    </div>
  );
}
