import { Activity, ChevronDown, Copy, Folder } from "lucide-react";
import {
  Banner,
  BannerAction,
  BannerActions,
  BannerDescription,
  BannerTitle,
  Button,
  Card,
  DropdownContent,
  DropdownLabel,
  DropdownMenu,
  DropdownSeparator,
  DropdownTrigger,
  CardSurface,
  MenuItem,
  Tooltip,
  cn,
  typeClass,
  weight,
} from "../kit";
import { AgentCard } from "../agent/AgentCard";
import { decideCard, showsPrimary } from "../agent/decide";
import { usePageShell, usePageShellStore } from "../shell/context";
import { AGENT_TABLE, compactCount, freshMachine, isDefaultWorkDir, pathSegments, recentFolders } from "./derive";

const FIRST_PROMPT_LABEL = "首句提示词";

export function HomePage() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const s = snap.state;
  const fresh = freshMachine(s);
  // One primary action stands out: the Codex card gives way when the Claude
  // Code card already shows one.
  const cards = AGENT_TABLE.map((a) => decideCard({ agent: a.agent, state: s, busy: snap.busy, unavailable: snap.unavailable }));
  const codexGivesWay = fresh || showsPrimary(cards[AGENT_TABLE.findIndex((a) => a.agent === "claude")]);
  const checksRow = cards.some((c) => c.showChecks);
  return (
    <div className="@container/home flex flex-col gap-4 short:gap-3" data-slot="home-page">
      {/* One column below a 768 px window: beside the sidebar two cards would
          be too narrow for their model ids and notes. Cards side by side share
          one height, so their footers and buttons stand on one line. */}
      <section aria-label="助手" className="grid grid-cols-1 items-stretch gap-4 md:grid-cols-2 @max-[34rem]/home:gap-3">
        {AGENT_TABLE.map((a) => (
          <AgentCard
            key={a.agent}
            agent={a.agent}
            name={a.name}
            description={a.description}
            state={s}
            busy={snap.busy}
            unavailable={snap.unavailable}
            cancelling={snap.cancelling}
            recommended={fresh && a.agent === "claude"}
            demotePrimary={codexGivesWay && a.agent === "codex"}
            checksBeside={checksRow}
            act={(action, agent) => void store.act(action, agent)}
            cancelInstall={(agent) => void store.cancelInstall(agent)}
            onSwitchTier={(agent, tier) => void store.switchTier(agent, tier)}
            onSelectModel={(agent, c) => void store.selectModel(agent, c.model ?? "", c.mode)}
            onOpenModels={(agent) => {
              store.selectAgent(agent);
              store.goToPage("models");
            }}
          />
        ))}
      </section>
      {snap.anyConnected && <TodayUsage />}
      {snap.anyConnected && s?.workDir && <WorkFolder />}
      {snap.anyConnected && (
        <Banner status="default" contrast="low">
          <BannerTitle>第一次打开就能直接发话</BannerTitle>
          <BannerDescription>
            推荐首句：「帮我看看当前文件夹里有哪些文件，并按类型整理成一份清单」。点「打开桌面版」直接粘贴发送，或点「打开命令行」粘贴回车即可。
          </BannerDescription>
          <BannerActions>
            <BannerAction
              variant="secondary"
              disabled={snap.busy || snap.unavailable}
              onClick={() => void store.copy("copy-first-prompt", FIRST_PROMPT_LABEL)}
            >
              <span className="inline-flex items-center gap-1">
                <Copy size={14} aria-hidden />
                {snap.copied === FIRST_PROMPT_LABEL ? "已复制，去粘贴回车" : "复制首句提示词"}
              </span>
            </BannerAction>
          </BannerActions>
        </Banner>
      )}
      {s?.toolUpdates?.error && (
        <p role="status" className={cn("text-muted-foreground", typeClass("caption"))}>
          {s.toolUpdates.error}
        </p>
      )}
    </div>
  );
}

function TodayUsage() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const t = snap.state?.today;
  return (
    <CardSurface>
      <section aria-label="今日用量概览" className="flex flex-wrap items-center gap-x-6 gap-y-2 p-4">
        <div className={cn("flex items-center gap-1.5 text-muted-foreground", typeClass("caption"))}>
          <Activity size={14} aria-hidden />
          近 24 小时用量
        </div>
        <div className={typeClass("body")} data-slot="today-cost">
          花费 <span className="tabular-nums" style={weight("semibold")}>¥{t?.costCny || "0.00"}</span>
        </div>
        <div className={typeClass("body")} data-slot="today-requests">
          {"请求 " + (t?.requests ?? 0).toLocaleString("zh-CN") + " 次"}
        </div>
        <div className={typeClass("body")} data-slot="today-tokens">
          {"Tokens " + compactCount(t?.tokens ?? 0)}
        </div>
        <Button variant="ghost" size="compact" className="ml-auto" onClick={() => store.goToPage("usage")}>
          查看全部日志
        </Button>
      </section>
    </CardSurface>
  );
}

function WorkFolder() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const s = snap.state!;
  const dir = s.workDir!;
  const segs = pathSegments(dir);
  const recent = recentFolders(dir, s.recentDirs);
  const locked = snap.busy || snap.unavailable;
  return (
    <CardSurface>
      <Card>
        <section aria-label="命令行工作目录" className="flex flex-wrap items-center gap-3 px-4 pt-4">
          <Folder size={18} aria-hidden className="shrink-0 text-muted-foreground" />
          <div className="flex min-w-0 flex-1 flex-col">
            <div className={cn("text-muted-foreground", typeClass("caption"))}>命令行工作目录</div>
            <div className={typeClass("body")} style={weight("semibold")} data-slot="work-dir-name">
              {segs[segs.length - 1] ?? dir}
            </div>
            <Tooltip content={dir}>
              <span data-selectable className={cn("truncate text-muted-foreground", typeClass("caption"))} tabIndex={0}>
                {dir}
              </span>
            </Tooltip>
          </div>
          <div className="flex items-center gap-1">
            {recent.length > 0 && (
              <DropdownMenu size="compact" disabled={locked}>
                <DropdownTrigger>
                  <Button variant="tertiary" size="compact" trailingIcon={ChevronDown} disabled={locked}>
                    最近目录
                  </Button>
                </DropdownTrigger>
                <DropdownContent align="end">
                  <DropdownLabel>最近使用过的工作文件夹</DropdownLabel>
                  <DropdownSeparator />
                  {recent.map((r, i) => (
                    <MenuItem key={r.path} index={i} label={r.label} onSelect={() => void store.setWorkDir(r.path)} />
                  ))}
                  <DropdownSeparator />
                  <MenuItem index={recent.length} label="恢复默认工作区" onSelect={() => void store.setWorkDir("")} />
                </DropdownContent>
              </DropdownMenu>
            )}
            {!isDefaultWorkDir(dir) && (
              <Button variant="ghost" size="compact" disabled={locked} onClick={() => void store.setWorkDir("")}>
                恢复默认
              </Button>
            )}
            <Button variant="tertiary" size="compact" disabled={locked} onClick={() => void store.act("pick-work-dir")}>
              选择文件夹
            </Button>
          </div>
        </section>
      </Card>
    </CardSurface>
  );
}
