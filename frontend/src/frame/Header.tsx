import { Button, Spinner, cn, typeClass, weight } from "../kit";
import { Segmented, type SegmentOption } from "../parts/segmented";
import { AGENTS, AGENT_NAMES, type Agent } from "../contracts";
import { AgentLogo } from "../agent/AgentLogo";
import { usePageShell, usePageShellStore } from "../shell/context";
import type { PageShellStore } from "../shell/store";
import { Words } from "../parts/words";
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
        {/* Balanced, so a wrapped subtitle never leaves one character alone on its last line, and wrapped only between words. */}
        <p className={cn("text-balance text-muted-foreground", typeClass("body"))}>
          <Words text={subtitle} />
        </p>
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

// The agents' marks in the shape the segmented control draws its icons.
const AGENT_OPTIONS: SegmentOption<Agent>[] = AGENTS.map((a) => ({
  key: a,
  text: AGENT_NAMES[a],
  icon: ({ size }: { size?: number }) => <AgentLogo agent={a} size={size} />,
}));

// The agent switch of the pages that show one agent at a time. Choosing the
// shown agent again loads its page afresh.
function AgentSwitch({ selected, disabled, onPick }: { selected: Agent; disabled: boolean; onPick: (a: Agent) => void }) {
  return <Segmented<Agent> label="选择助手" options={AGENT_OPTIONS} value={selected} disabled={disabled} repick onPick={onPick} />;
}
