import { ChartColumn, ChevronsUpDown, CircleArrowUp, ExternalLink, Headset, House, Info, MessageSquareText, Plug, RefreshCw, Settings, Sparkles, Boxes, User, Users, Wallet, type LucideIcon } from "lucide-react";
import { useSyncExternalStore, type ReactElement } from "react";
import { useTranslation } from "react-i18next";
import {
  Badge,
  Button,
  DropdownContent,
  DropdownLabel,
  DropdownMenu,
  DropdownSeparator,
  DropdownTrigger,
  CardSurface,
  FluidHoverHighlight,
  MenuItem,
  Tooltip,
  cn,
  typeClass,
  useFluidHover,
  useRovingGroup,
  weight,
} from "../kit";
import { usePageShell, usePageShellStore } from "../shell/context";
import { PAGES, type PageName } from "../shell/store";
import { isTeamWorkspace, isTestBuild, switchAccountAgent, workspaceLabel } from "../home/derive";

export const PAGE_ICONS: Record<PageName, LucideIcon> = {
  home: House,
  usage: ChartColumn,
  models: Boxes,
  skills: Sparkles,
  mcp: Plug,
  prompts: MessageSquareText,
  settings: Settings,
};

// Below this width the sidebar would take a third of the window: it keeps
// only its icons, each with its name in a tooltip and for assistive
// technology.
const NARROW_QUERY = "(max-width: 767.98px)";

function narrowQuery(): MediaQueryList | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(NARROW_QUERY) : null;
}

// Whether the window is narrow enough for the icon sidebar; read during the
// first render, so the first frame already has the right width.
export function useNarrowWindow(): boolean {
  return useSyncExternalStore(
    (changed) => {
      const q = narrowQuery();
      q?.addEventListener("change", changed);
      return () => q?.removeEventListener("change", changed);
    },
    () => narrowQuery()?.matches ?? false,
  );
}

// A control of the icon sidebar: its name shows beside it on hover and focus.
function Tip({ narrow, name, children }: { narrow: boolean; name: string; children: ReactElement }) {
  return narrow ? (
    <Tooltip content={name} side="right">
      {children}
    </Tooltip>
  ) : (
    children
  );
}

export function Sidebar() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const locked = snap.busy || snap.unavailable;
  const known = snap.versionLabel !== "";
  const narrow = useNarrowWindow();
  // The sidebar is one Tab stop on the way to the page; the arrow keys move
  // within it.
  const roving = useRovingGroup<HTMLElement>();
  return (
    <aside
      data-slot="sidebar"
      data-narrow={narrow || undefined}
      {...roving}
      className={cn(
        "flex shrink-0 flex-col overflow-y-auto border-r border-border bg-surface-2",
        narrow ? "w-14 items-center gap-3 px-2 py-3 short:gap-2 short:py-2" : "w-56 gap-4 p-3 short:gap-2 short:py-2",
      )}
    >
      <Brand narrow={narrow} />
      <WorkspaceMenu locked={locked} narrow={narrow} />
      <Navigation current={snap.page} onGo={store.goToPage} dot={known} narrow={narrow} />
      <Footer locked={locked} narrow={narrow} />
    </aside>
  );
}

function Brand({ narrow }: { narrow: boolean }) {
  const s = usePageShell().state;
  if (narrow)
    return (
      <div className="flex justify-center pt-1">
        <BrandMark />
      </div>
    );
  return (
    <div className="flex items-center gap-2 px-1 pt-1">
      <BrandMark />
      <div className={typeClass("title")} style={weight("semibold")}>
        Quorvantix
      </div>
      {isTestBuild(s) && (
        <Badge size="compact" color="amber">
          测试版
        </Badge>
      )}
    </div>
  );
}

// The balance, the support contact and the version line at the bottom.
function Footer({ locked, narrow }: { locked: boolean; narrow: boolean }) {
  const snap = usePageShell();
  const store = usePageShellStore();
  const s = snap.state;
  const known = snap.versionLabel !== "";
  const versionTip = known ? "点击更新至 " + snap.versionLabel : "点击检查客户端更新";
  const versionName = "Quorvantix " + (s?.version ?? "");
  const onVersion = () => (known ? store.openUpdate() : void store.checkClientUpdate());
  if (narrow)
    return (
      <div className="mt-auto flex flex-col items-center gap-1">
        <NarrowBalance locked={locked} />
        {s?.support === true && (
          <Tip narrow name="联系客服">
            <Button variant="ghost" size="icon-compact" aria-label="联系客服" disabled={locked} onClick={() => void store.act("support")}>
              <Headset size={16} aria-hidden />
            </Button>
          </Tip>
        )}
        <Tip narrow name={versionName + "：" + versionTip}>
          <Button
            variant="ghost"
            size="icon-compact"
            data-part="version-line"
            aria-label={versionName + (known ? " 有更新" : "")}
            disabled={snap.checkingUpdate || snap.updating}
            onClick={onVersion}
            className="relative"
          >
            {known ? <CircleArrowUp size={16} aria-hidden /> : <Info size={16} aria-hidden />}
            {known && <span data-slot="update-dot" aria-hidden className="absolute top-1 right-1 size-1.5 rounded-full bg-primary" />}
          </Button>
        </Tip>
      </div>
    );
  return (
    <div className="mt-auto flex flex-col gap-2 short:gap-1">
      <BalanceCard locked={locked} />
      {s?.support === true && (
        <Button variant="ghost" size="compact" disabled={locked} onClick={() => void store.act("support")} className="justify-start">
          联系客服
        </Button>
      )}
      <Tooltip content={versionTip}>
        <Button
          variant="ghost"
          size="compact"
          data-part="version-line"
          disabled={snap.checkingUpdate || snap.updating}
          onClick={onVersion}
          // The badge goes to a second line rather than cutting the version.
          className="h-auto min-h-7 w-full justify-start whitespace-normal py-1 text-left"
        >
          <span className="inline-flex flex-wrap items-center gap-x-1.5 gap-y-1">
            {versionName}
            {known && (
              <Badge size="compact" color="accent">
                有更新
              </Badge>
            )}
          </span>
        </Button>
      </Tooltip>
    </div>
  );
}

function BrandMark() {
  return (
    // The mark's tile is nearly the dark sidebar's colour; a light edge keeps it in view.
    // Drawn in place rather than fetched, so the first frame already has it.
    <svg
      viewBox="0 0 64 64"
      fill="none"
      aria-hidden="true"
      width={24}
      height={24}
      className="size-6 shrink-0 rounded-[6px] ring-1 ring-[color:light-dark(transparent,color-mix(in_srgb,var(--foreground)_22%,transparent))]"
    >
      <rect width="64" height="64" rx="16" fill="#171717" />
      <circle cx="30" cy="30" r="14" stroke="#6b97ff" strokeWidth="6" />
      <path d="M39 39l11 11" stroke="#fafafa" strokeWidth="6" strokeLinecap="round" />
    </svg>
  );
}

function WorkspaceMenu({ locked, narrow }: { locked: boolean; narrow: boolean }) {
  const snap = usePageShell();
  const store = usePageShellStore();
  const s = snap.state;
  const label = workspaceLabel(s);
  const Icon = isTeamWorkspace(s) ? Users : User;
  const heading = s?.accountLabel || (s?.authorized ? "已授权本机账号" : "未登录工作区");
  const name = "工作区菜单：" + label;
  const trigger = (
    <DropdownTrigger>
      <button
        type="button"
        aria-label={name}
        disabled={locked}
        data-slot="workspace-trigger"
        className={cn(
          "flex items-center gap-2 rounded-lg py-1.5 text-left hover:bg-hover disabled:opacity-50",
          narrow ? "size-8 justify-center px-0" : "w-full px-2",
        )}
      >
        <Icon size={16} strokeWidth={1.5} aria-hidden data-icon={isTeamWorkspace(s) ? "team" : "person"} />
        {!narrow && (
          <>
            <span className="flex min-w-0 flex-1 flex-col">
              <span className={cn("truncate", typeClass("body"))} style={weight("semibold")}>
                {label}
              </span>
              {s?.accountLabel && <span className={cn("truncate text-muted-foreground", typeClass("caption"))}>{s.accountLabel}</span>}
            </span>
            <ChevronsUpDown size={14} aria-hidden className="text-muted-foreground" />
          </>
        )}
      </button>
    </DropdownTrigger>
  );
  return (
    <DropdownMenu size="compact" disabled={locked}>
      {narrow ? (
        // The menu's trigger takes the menu's props; the tooltip listens on a
        // box around it, so each keeps its own.
        <Tooltip content={s?.accountLabel ? label + " · " + s.accountLabel : label} side="right">
          <span className="block">{trigger}</span>
        </Tooltip>
      ) : (
        trigger
      )}
      <DropdownContent align="start" sideOffset={6} className="w-56">
        <DropdownLabel>{heading}</DropdownLabel>
        <DropdownSeparator />
        <MenuItem index={0} label="切换工作区 / 账号" onSelect={() => void store.act("switch-account", switchAccountAgent(s))} />
        <MenuItem index={1} label="打开网页控制台" onSelect={() => void store.act("open-web")} />
        <MenuItem index={2} label="账户充值" onSelect={() => void store.act("recharge")} />
        <DropdownSeparator />
        <MenuItem index={3} label="刷新账户与余额" onSelect={() => void store.act("refresh")} />
      </DropdownContent>
    </DropdownMenu>
  );
}

function Navigation({ current, onGo, dot, narrow }: { current: PageName; onGo: (p: PageName) => void; dot: boolean; narrow: boolean }) {
  const { t } = useTranslation();
  const hover = useFluidHover({ axis: "y" });
  return (
    <nav aria-label="主导航">
      <div ref={hover.containerRef} {...hover.handlers} className="relative flex flex-col gap-0.5">
        <FluidHoverHighlight hover={hover} className="rounded-lg" />
        {PAGES.map((p, i) => {
          const Icon = PAGE_ICONS[p];
          const here = p === current;
          return (
            <div key={p} className="contents">
              {p === "skills" &&
                (narrow ? (
                  <div role="separator" aria-label="进阶扩展（选配）" className="my-2 h-px bg-border short:my-1" />
                ) : (
                  <div className={cn("px-2 pt-3 pb-1 text-muted-foreground short:pt-1.5 short:pb-0.5", typeClass("micro"))}>进阶扩展（选配）</div>
                ))}
              {p === "settings" && <div role="separator" className="my-2 h-px bg-border short:my-1" />}
              <Tip narrow={narrow} name={t("nav." + p)}>
                <button
                  ref={(el) => hover.registerItem(i, el)}
                  type="button"
                  data-page={p}
                  aria-current={here ? "page" : undefined}
                  onClick={() => onGo(p)}
                  className={cn(
                    "relative flex h-8 items-center gap-2 rounded-lg text-left short:h-7",
                    narrow ? "w-8 justify-center px-0" : "px-2",
                    typeClass("body"),
                    here ? "bg-active text-foreground" : "text-muted-foreground hover:text-foreground",
                  )}
                  style={weight(here ? "semibold" : "normal")}
                >
                  <Icon size={16} strokeWidth={here ? 2 : 1.5} aria-hidden />
                  {/* Out of sight in the icon sidebar, the name still names the button. */}
                  <span className={narrow ? "sr-only" : "flex-1"}>{t("nav." + p)}</span>
                  {p === "settings" && dot && (
                    <span data-slot="update-dot" aria-hidden className={cn("size-1.5 rounded-full bg-primary", narrow && "absolute top-1 right-1")} />
                  )}
                </button>
              </Tip>
            </div>
          );
        })}
      </div>
    </nav>
  );
}

// What the balance reads: the amount, or why there is none.
function balanceAmount(s: ReturnType<typeof usePageShell>["state"]): string {
  return s?.balance?.text || (s?.authorized ? "余额暂不可用" : "接上后查看余额");
}

// The balance as both sidebars show it, and the store its buttons act on.
function useBalance() {
  const s = usePageShell().state;
  return { store: usePageShellStore(), b: s?.balance, amount: balanceAmount(s) };
}

function BalanceCard({ locked }: { locked: boolean }) {
  const { store, b, amount } = useBalance();
  return (
    <CardSurface>
      <section aria-label="账户余额" className="flex flex-col gap-1.5 p-3 short:gap-1 short:p-2.5">
        <div className={cn("flex items-center gap-1.5 text-muted-foreground", typeClass("caption"))}>
          <Wallet size={14} aria-hidden />
          <div>账户余额</div>
          {b?.low === true && (
            <Badge size="compact" color="amber">
              偏低
            </Badge>
          )}
        </div>
        <div data-slot="balance" className={cn("tabular-nums", typeClass("title"))} style={weight("semibold")}>
          {amount}
        </div>
        {b?.hint && <p className={cn(typeClass("caption"), b.red ? "text-destructive" : "text-muted-foreground")}>{b.hint}</p>}
        <div className="flex items-center gap-1">
          <Button variant="tertiary" size="compact" trailingIcon={ExternalLink} disabled={locked} onClick={() => void store.act("recharge")}>
            去网页充值
          </Button>
          <Tooltip content="刷新状态与余额" side="top">
            <Button variant="ghost" size="icon-compact" aria-label="刷新状态与余额" disabled={locked} onClick={() => void store.act("refresh")}>
              <RefreshCw size={14} aria-hidden />
            </Button>
          </Tooltip>
        </div>
      </section>
    </CardSurface>
  );
}

// The balance in the icon sidebar: the wallet opens the recharge page and
// names the amount in its tooltip; a low balance keeps its mark as a dot.
function NarrowBalance({ locked }: { locked: boolean }) {
  const { store, b, amount } = useBalance();
  return (
    <section aria-label="账户余额" className="flex flex-col items-center gap-1">
      <Tooltip
        side="right"
        content={
          <span className="flex flex-col gap-0.5">
            <span data-slot="balance">{"账户余额：" + amount + (b?.low === true ? "（偏低）" : "")}</span>
            {b?.hint && <span>{b.hint}</span>}
            <span>点击去网页充值</span>
          </span>
        }
      >
        <Button variant="ghost" size="icon-compact" aria-label="去网页充值" disabled={locked} onClick={() => void store.act("recharge")} className="relative">
          <Wallet size={16} aria-hidden />
          {b?.low === true && <span aria-hidden className="absolute top-1 right-1 size-1.5 rounded-full bg-warning" />}
        </Button>
      </Tooltip>
      <Tooltip content="刷新状态与余额" side="right">
        <Button variant="ghost" size="icon-compact" aria-label="刷新状态与余额" disabled={locked} onClick={() => void store.act("refresh")}>
          <RefreshCw size={14} aria-hidden />
        </Button>
      </Tooltip>
    </section>
  );
}
