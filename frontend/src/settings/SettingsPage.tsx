import type { ReactNode } from "react";
import { Check, Copy, Monitor, Moon, RotateCcw, Sun } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Badge, Button, Card, Elevated, Spinner, cn, fontWeights, typeClass } from "../kit";
import { usePageShell, usePageShellStore } from "../shell/context";
import { useThemeMode, type ThemeMode } from "../theme-store";
import { Segmented } from "../parts/segmented";
import { formatDateTime } from "../locale";

const THEME_OPTIONS = [
  { mode: "system", icon: Monitor },
  { mode: "light", icon: Sun },
  { mode: "dark", icon: Moon },
] as const;

export const REPORT_LABEL = "诊断信息";

// The note under the tools' update row: the check's error, else when it last
// finished, else the daily rule.
export function toolCheckNote(error: string | undefined, checkedAt: string | undefined): string {
  if (error) return error;
  const at = checkedAt ? Date.parse(checkedAt) : NaN;
  return Number.isNaN(at) ? "每天自动检查一次" : "上次检查 " + formatDateTime(at);
}

export function SettingsPage() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const { t } = useTranslation();
  const [mode, setMode] = useThemeMode();
  const s = snap.state;
  const disabled = snap.busy || snap.unavailable;
  const available = snap.versionLabel;
  const tools = s?.toolUpdates;
  const toolChecking = tools?.checking === true;
  const copied = snap.copied === REPORT_LABEL;
  const report = s?.report ?? "";
  return (
    <section aria-label="设置" data-slot="settings-page" className="flex flex-col gap-4">
      <SettingsCard heading="外观">
        <Row title="主题" note="跟随系统或手动切换浅色 / 深色界面">
          <Segmented<ThemeMode>
            label="主题"
            value={mode}
            onPick={setMode}
            options={THEME_OPTIONS.map((o) => ({ key: o.mode, icon: o.icon, text: t("theme." + o.mode) }))}
          />
        </Row>
      </SettingsCard>
      <SettingsCard
        heading="更新"
        badge={
          available ? (
            <Badge size="compact" color="accent" variant="solid">
              {"新版本 " + available}
            </Badge>
          ) : null
        }
      >
        <Row title="Quorvantix" note={"当前版本 " + (s?.version || "—") + (available ? "，可更新到 " + available : "")}>
          <Button
            variant="tertiary"
            size="compact"
            data-part="client-update"
            disabled={snap.checkingUpdate || snap.updating || snap.installing}
            onClick={() => void store.checkClientUpdate()}
          >
            <Busy spinning={snap.checkingUpdate}>
              {snap.checkingUpdate ? "正在检查…" : available ? "Quorvantix有更新 " + available : "检查客户端更新"}
            </Busy>
          </Button>
        </Row>
        <Row title="Claude Code 和 Codex" note={toolCheckNote(tools?.error, tools?.checkedAt)}>
          <Button
            variant="tertiary"
            size="compact"
            data-part="tool-update"
            disabled={disabled || toolChecking}
            onClick={() => void store.act("check-updates")}
          >
            <Busy spinning={toolChecking}>{toolChecking ? "正在检查更新…" : "检查助手更新"}</Busy>
          </Button>
        </Row>
      </SettingsCard>
      <SettingsCard heading="诊断与排障">
        <Row
          title="复制脱敏诊断信息"
          note="仅包含系统版本、助手状态、当前线路与安装日志，自动隐藏账号、团队名和密钥，可直接发给客服快速排障。"
          below={
            report ? (
              <details data-part="report-preview" className="mt-2">
                <summary className={cn("cursor-pointer text-muted-foreground", typeClass("caption"))}>预览即将复制的内容</summary>
                <pre className="mt-2 max-h-[160px] overflow-auto whitespace-pre-wrap break-words rounded-lg bg-accent p-2 font-mono text-[11px] leading-4">
                  {report}
                </pre>
              </details>
            ) : null
          }
        >
          <Button
            variant="tertiary"
            size="compact"
            data-part="copy-report"
            leadingIcon={copied ? Check : Copy}
            disabled={disabled}
            onClick={() => void store.copy("copy-report", REPORT_LABEL)}
          >
            {copied ? "已复制诊断信息" : "复制诊断信息"}
          </Button>
        </Row>
      </SettingsCard>
      <SettingsCard heading="恢复" destructive>
        <Row
          title="全部恢复设置"
          note="把两个助手恢复到接上之前的设置，停用这里加的 MCP 服务和 Skills，并移除命令行路径。会先请你确认。"
        >
          <Button
            variant="destructive"
            size="compact"
            data-part="restore"
            leadingIcon={RotateCcw}
            disabled={disabled || snap.installing}
            onClick={() => void store.act("restore")}
          >
            全部恢复设置
          </Button>
        </Row>
      </SettingsCard>
    </section>
  );
}

function Busy({ spinning, children }: { spinning: boolean; children: ReactNode }) {
  return (
    <span className="inline-flex items-center gap-1">
      {spinning && <Spinner size={14} />}
      {children}
    </span>
  );
}

function SettingsCard({ heading, badge, destructive, children }: { heading: string; badge?: ReactNode; destructive?: boolean; children: ReactNode }) {
  return (
    <Elevated offset={1} shadowLevel={2} className="rounded-xl">
      <Card className="pb-1">
        <div className="flex items-center gap-2 px-4 pt-4">
          <h2 className={cn(typeClass("subtitle"), destructive && "text-destructive")} style={{ fontVariationSettings: fontWeights.semibold }}>
            {heading}
          </h2>
          {badge}
        </div>
        <div className="flex flex-col px-4">{children}</div>
      </Card>
    </Elevated>
  );
}

function Row({ title, note, below, children }: { title: string; note: string; below?: ReactNode; children: ReactNode }) {
  return (
    <div data-part="settings-row" className="border-b border-border py-3 last:border-b-0">
      <div className="flex flex-wrap items-center justify-between gap-3">
        <div className="flex min-w-0 flex-1 flex-col gap-0.5">
          <span className={typeClass("body")} style={{ fontVariationSettings: fontWeights.semibold }}>
            {title}
          </span>
          <span data-part="settings-note" className={cn("text-balance text-muted-foreground", typeClass("caption"))}>
            {note}
          </span>
        </div>
        <div className="shrink-0">{children}</div>
      </div>
      {below}
    </div>
  );
}
