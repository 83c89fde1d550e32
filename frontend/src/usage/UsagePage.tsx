import type { ReactNode } from "react";
import { Activity, Coins, Hash, RefreshCw, type LucideIcon } from "lucide-react";
import {
  Badge,
  Button,
  Card,
  Elevated,
  Spinner,
  Table,
  TableBody,
  TableCell,
  TableEmpty,
  TableHead,
  TableHeader,
  TableRow,
  cn,
  fontWeights,
  typeClass,
} from "../kit";
import type { UsageSnapshot } from "../contracts";
import { usePageShell, usePageShellStore } from "../shell/context";
import { compactCount } from "../home/derive";
import { EmptyPageCard, UnreachableBanner } from "../parts/cards";
import { Segmented, type SegmentOption } from "../parts/segmented";
import { HeatMapCard } from "./HeatMap";
import { RANGES, duration, logTime, rangeLabel, snapshotMatches } from "./derive";

export interface UsagePageProps {
  usage?: UsageSnapshot;
  range: string;
  loading: boolean;
  connected: boolean;
  // Connected, but the service cannot be reached: the held figures are the
  // last ones read.
  unreachable?: boolean;
  // Disables the retry while the page is busy or the engine is away.
  locked?: boolean;
  onRetry?: () => void;
  onRange: (range: string) => void;
  onRefresh: () => void;
  onGoHome: () => void;
}

// The page as the frame shows it: the held usage snapshot and the selected range.
export function UsageScreen() {
  const snap = usePageShell();
  const store = usePageShellStore();
  return (
    <UsagePage
      usage={snap.state?.usage}
      range={snap.range}
      loading={snap.usageLoading}
      connected={snap.anyConnected || snap.anyUnreachable}
      unreachable={snap.anyUnreachable}
      locked={snap.busy || snap.unavailable}
      onRetry={() => void store.recheck()}
      onRange={(r) => void store.loadUsage(r)}
      onRefresh={() => void store.loadUsage(snap.range)}
      onGoHome={() => store.goToPage("home")}
    />
  );
}

export function UsagePage({ usage, range, loading, connected, unreachable = false, locked = false, onRetry, onRange, onRefresh, onGoHome }: UsagePageProps) {
  if (!connected) {
    return (
      <EmptyPageCard
        heading="接上助手后即可查看用量与日志"
        text="这里会汇总你在当前工作区的真实消费金额、Token 用量、365 天活跃度热力图，以及最近请求日志。"
        action={
          <Button variant="primary" size="compact" onClick={onGoHome}>
            前往首页接上
          </Button>
        }
      />
    );
  }
  const shown = snapshotMatches(usage, range) ? usage : undefined;
  return (
    <div data-slot="usage-page" data-stale={unreachable || undefined} className="@container flex flex-col gap-4">
      {unreachable && <UnreachableBanner what="用量" held={!!usage} disabled={locked} onRetry={() => onRetry?.()} />}
      <div className="flex flex-wrap items-center justify-between gap-2">
        <RangeSwitch range={range} disabled={loading} onPick={onRange} />
        <Button variant="tertiary" size="compact" leadingIcon={loading ? Spinner : RefreshCw} disabled={loading} onClick={onRefresh}>
          {loading ? "正在读取" : "刷新数据"}
        </Button>
      </div>
      <StatCards shown={shown} range={range} loading={loading} />
      <HeatMapCard days={usage?.heatmap} />
      <LogCard shown={shown} loading={loading} />
    </div>
  );
}

const RANGE_OPTIONS: SegmentOption<string>[] = RANGES.map((r) => ({ key: r.value, text: r.label }));

// The range switch. Choosing the shown range again reads it afresh.
function RangeSwitch({ range, disabled, onPick }: { range: string; disabled: boolean; onPick: (r: string) => void }) {
  return <Segmented label="统计时间范围" options={RANGE_OPTIONS} value={range} disabled={disabled} repick onPick={onPick} />;
}

interface StatProps {
  icon: LucideIcon;
  label: string;
  range: string;
  figure: string;
  foot: ReactNode;
  slot: string;
}

function Stat({ icon: Icon, label, range, figure, foot, slot }: StatProps) {
  return (
    <Elevated offset={1} className="rounded-xl">
      <Card data-slot={slot} className="min-h-0 gap-2 p-4">
        <div className={cn("flex items-center justify-between gap-2 text-muted-foreground", typeClass("caption"))}>
          <span className="flex items-center gap-1.5">
            <Icon size={14} aria-hidden />
            {label}
          </span>
          <span>{rangeLabel(range)}</span>
        </div>
        <div data-part="figure" className={cn("truncate tabular-nums", typeClass("display"))} style={{ fontVariationSettings: fontWeights.bold }}>
          {figure}
        </div>
        <div data-part="foot" className={cn("truncate text-muted-foreground", typeClass("caption"))}>
          {foot}
        </div>
      </Card>
    </Elevated>
  );
}

function StatCards({ shown, range, loading }: { shown?: UsageSnapshot; range: string; loading: boolean }) {
  const none = (whileLoading: string, otherwise: string) => (loading ? whileLoading : otherwise);
  const requests = shown?.requests ?? 0;
  return (
    // The breakpoint is the small width measured on the page's own column, which
    // the sidebar narrows: at the window's minimum size the cards stack.
    <section aria-label="用量统计" className="grid grid-cols-1 gap-3 @min-[40rem]:grid-cols-3">
      <Stat
        slot="stat-cost"
        icon={Coins}
        label="花费"
        range={range}
        figure={shown ? "¥" + (shown.costCny || "0.00") : "—"}
        foot={shown ? "按当前工作区实际计费汇总" : none("正在读取该周期数据……", "该周期暂无可用数据")}
      />
      <Stat
        slot="stat-tokens"
        icon={Hash}
        label="Tokens"
        range={range}
        figure={shown ? compactCount(shown.tokens) : "—"}
        foot={
          shown
            ? "输入 " + compactCount(shown.promptTokens) + " · 输出 " + compactCount(shown.completionTokens)
            : none("正在读取……", "暂无数据")
        }
      />
      <Stat
        slot="stat-requests"
        icon={Activity}
        label="请求数"
        range={range}
        figure={shown ? requests.toLocaleString("zh-CN") : "—"}
        foot={
          shown
            ? requests > 0
              ? "平均每次 " + compactCount(Math.round(shown.tokens / requests)) + " tokens"
              : "尚无调用记录"
            : none("正在读取……", "暂无数据")
        }
      />
    </section>
  );
}

function LogCard({ shown, loading }: { shown?: UsageSnapshot; loading: boolean }) {
  const logs = shown?.logs ?? [];
  const right = "text-right";
  return (
    <Elevated offset={1} className="rounded-xl">
      <Card>
        <section role="region" aria-label="最近请求日志" className="flex flex-col gap-2 px-4 pt-4">
          <div className="flex items-center gap-2">
            <h2 className={typeClass("subtitle")} style={{ fontVariationSettings: fontWeights.semibold }}>
              最近请求日志
            </h2>
            <Badge size="compact" color="gray">
              {logs.length > 0 ? "最新 " + logs.length + " 条" : "暂无记录"}
            </Badge>
          </div>
          <div className="-mx-1.5 overflow-x-auto">
            <Table size="compact">
              <TableHeader>
                {/* The header cells name their role: WebKitGTK's web process
                    ends when a screen reader asks a header cell's role and the
                    role is only the one a th implies. */}
                <TableRow>
                  <TableHead role="columnheader">时间</TableHead>
                  <TableHead role="columnheader">模型</TableHead>
                  <TableHead role="columnheader" className={right}>
                    输入 / 输出
                  </TableHead>
                  <TableHead role="columnheader" className={right}>
                    耗时
                  </TableHead>
                  <TableHead role="columnheader" className={right}>
                    费用
                  </TableHead>
                </TableRow>
              </TableHeader>
              <TableBody>
                {logs.length === 0 && loading ? (
                  // Until the load answers, nothing says that the range is empty.
                  <TableEmpty columns={5} title="正在读取请求记录……" />
                ) : logs.length === 0 ? (
                  <TableEmpty
                    columns={5}
                    title="该时间段暂无请求记录"
                    description="在 Claude Code 或 Codex 中发出对话后，这里会自动展示模型、Token 与费用明细。"
                  />
                ) : (
                  logs.map((row, i) => (
                    <TableRow key={row.id} index={i}>
                      <TableCell className="whitespace-nowrap tabular-nums">{logTime(row.createdAt)}</TableCell>
                      {/* The model takes what the other columns leave, up to 240 px;
                          in a narrow window it wraps onto a second line before
                          it is cut, at its hyphens ("claude-" / "sonnet-4-5")
                          rather than inside a part of its name. */}
                      <TableCell className="w-full max-w-0 font-mono">
                        <span className="line-clamp-2 block max-w-[240px] break-words">{row.model || "-"}</span>
                      </TableCell>
                      <TableCell className={cn(right, "whitespace-nowrap tabular-nums")}>
                        {compactCount(row.promptTokens) + " / " + compactCount(row.completionTokens)}
                      </TableCell>
                      <TableCell className={cn(right, "whitespace-nowrap tabular-nums")}>{duration(row.useTimeMs)}</TableCell>
                      <TableCell className={cn(right, "whitespace-nowrap tabular-nums")}>{"¥" + row.costCny}</TableCell>
                    </TableRow>
                  ))
                )}
              </TableBody>
            </Table>
          </div>
        </section>
      </Card>
    </Elevated>
  );
}
