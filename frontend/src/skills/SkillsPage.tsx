import { useEffect, useMemo, useRef, useState } from "react";
import { BookOpen, Check, Copy, Download, FileArchive, Flame, Lock, RefreshCw, Search, Sparkles, Terminal } from "lucide-react";
import { Badge, Button, Spinner, cn, fontWeights, typeClass } from "../kit";
import { AGENT_NAMES, type Agent, type RemoteSkillItem, type RemoteSkillsCatalog, type Skill } from "../contracts";
import { usePageShell, usePageShellStore } from "../shell/context";
import type { PageShellStore } from "../shell/store";
import { Caption, ForName, ListCard, ListRow } from "../parts/list";
import { EmptyCard, PageCard } from "../parts/cards";
import { Segmented } from "../parts/segmented";
import { SORTS, installCountText, shownItems, supportedAgentsText, type CatalogSort } from "./catalog";

export const COPIED_MS = 2_500;

// The page's own clipboard access, read at each copy; absent where the page
// may not write it.
const pageClipboard = (): ((text: string) => Promise<void>) | undefined => {
  const c = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  return c && typeof c.writeText === "function" ? (text) => c.writeText(text) : undefined;
};

export function SkillsPage() {
  const snap = usePageShell();
  const store = usePageShellStore();
  return (
    <SkillsView
      agent={snap.agent}
      skills={snap.state?.skills?.[snap.agent] ?? []}
      busy={snap.busy}
      run={store.runSkills}
      catalog={snap.state?.skillCatalog}
      catalogLoading={snap.catalogLoading}
      catalogError={snap.catalogError}
      connected={snap.anyConnected}
      onRefreshCatalog={() => void store.loadSkillCatalog(snap.agent)}
      onRecharge={() => void store.act("recharge")}
      onGoHome={() => store.goToPage("home")}
    />
  );
}

export interface SkillsViewProps {
  agent: Agent;
  skills: Skill[];
  busy: boolean;
  run: PageShellStore["runSkills"];
  catalog?: RemoteSkillsCatalog;
  catalogLoading: boolean;
  catalogError: string;
  connected: boolean;
  onRefreshCatalog: () => void;
  onRecharge: () => void;
  onGoHome: () => void;
}

export function SkillsView(props: SkillsViewProps) {
  const { agent, skills, busy, run } = props;
  const folder = agent === "claude" ? "~/.claude/skills" : "~/.codex/skills";
  const other = AGENT_NAMES[agent === "claude" ? "codex" : "claude"];
  return (
    <div data-slot="skills-page" className="flex flex-col gap-4">
      <div className="flex flex-wrap items-center justify-between gap-3">
        <div className="min-w-0 flex-1">
          <Caption>{"启用后复制到 " + folder + "，新开的会话会自动加载。纳入管理后，可以在 " + other + " 里一键启用同一个 Skill。"}</Caption>
        </div>
        <Button variant="tertiary" size="compact" leadingIcon={FileArchive} disabled={busy} onClick={() => void run("skill-import-zip", "")}>
          从 zip 导入
        </Button>
      </div>
      {skills.length === 0 ? (
        <EmptyCard heading="还没有本地 Skills">{"可从下方官方 Skill 广场一键安装，或点“从 zip 导入” / 把带 SKILL.md 的文件夹放进 " + folder + "。"}</EmptyCard>
      ) : (
        <ListCard label="本地 Skills">
          {skills.map((s) => (
            <SkillRow key={s.dir} skill={s} busy={busy} run={run} />
          ))}
        </ListCard>
      )}
      <CatalogSection {...props} folder={folder} installed={new Set(skills.map((s) => s.dir))} />
    </div>
  );
}

function SkillRow({ skill: s, busy, run }: { skill: Skill; busy: boolean; run: PageShellStore["runSkills"] }) {
  return (
    <ListRow
      data-skill={s.dir}
      icon={BookOpen}
      name={s.name}
      summary={s.description || s.dir}
      badges={
        <>
          {s.managed && s.enabled && (
            <Badge size="compact" color="green" variant="dot">
              使用中
            </Badge>
          )}
          {!s.managed && (
            <Badge size="compact" color="gray">
              未管理
            </Badge>
          )}
          {s.conflict && (
            <Badge size="compact" color="amber">
              同名文件夹
            </Badge>
          )}
        </>
      }
    >
      {s.managed ? (
        <>
          <Button
            variant="tertiary"
            size="compact"
            disabled={busy || s.conflict === true}
            onClick={() => void run(s.enabled ? "skill-disable" : "skill-enable", s.dir)}
          >
            {s.enabled ? "停用" : "启用"}
            <ForName name={s.name} />
          </Button>
          {!s.enabled && (
            <Button variant="ghost" size="compact" disabled={busy} onClick={() => void run("skill-delete", s.dir)}>
              删除
              <ForName name={s.name} />
            </Button>
          )}
        </>
      ) : s.unsupported ? (
        <span data-part="unsupported" className={cn("max-w-56 text-muted-foreground", typeClass("caption"))}>
          {s.unsupported}
        </span>
      ) : (
        <Button variant="tertiary" size="compact" disabled={busy} onClick={() => void run("skill-import", s.dir)}>
          纳入管理
          <ForName name={s.name} />
        </Button>
      )}
    </ListRow>
  );
}

type CatalogProps = SkillsViewProps & { folder: string; installed: Set<string> };

function CatalogSection(props: CatalogProps) {
  const { catalog, connected } = props;
  const [category, setCategory] = useState("all");
  const [sort, setSort] = useState<CatalogSort>("recommended");
  const [search, setSearch] = useState("");
  const items = catalog?.items;
  const shown = useMemo(() => shownItems(items, category, search, sort), [items, category, search, sort]);
  return (
    <section aria-label="官方 Skill 广场" data-part="catalog" className="flex flex-col gap-3 pt-2">
      <div className="flex flex-wrap items-center gap-2">
        <Sparkles size={16} strokeWidth={1.5} aria-hidden className="text-muted-foreground" />
        <h2 className={typeClass("subtitle")} style={{ fontVariationSettings: fontWeights.semibold }}>
          官方 Skill 广场
        </h2>
        {catalog && (
          <Badge size="compact" color="gray" data-part="catalog-count">
            {(catalog.items?.length ?? 0) + " 个"}
          </Badge>
        )}
        <div className="ml-auto flex flex-wrap items-center gap-2">
          {connected && catalog && <CatalogControls sort={sort} onSort={setSort} search={search} onSearch={setSearch} />}
          {connected && (
            <Button
              variant="ghost"
              size="compact"
              leadingIcon={props.catalogLoading ? SpinnerIcon : RefreshCw}
              disabled={props.busy || props.catalogLoading}
              onClick={props.onRefreshCatalog}
            >
              刷新广场
            </Button>
          )}
        </div>
      </div>
      <CatalogBody {...props} category={category} onCategory={setCategory} sort={sort} search={search} shown={shown} />
    </section>
  );
}

// The sort switch and the search field of the catalog's head.
function CatalogControls({
  sort,
  onSort,
  search,
  onSearch,
}: {
  sort: CatalogSort;
  onSort: (sort: CatalogSort) => void;
  search: string;
  onSearch: (text: string) => void;
}) {
  return (
    <>
      <Segmented<CatalogSort> label="排序方式" options={SORTS} value={sort} onPick={onSort} />
      <label className="relative flex items-center">
        <Search size={14} aria-hidden className="pointer-events-none absolute left-2 text-muted-foreground" />
        <input
          type="search"
          aria-label="搜索官方 Skill"
          placeholder="搜索 Skill…"
          value={search}
          onChange={(e) => onSearch(e.target.value)}
          className={cn(
            "h-7 w-44 rounded-lg border border-border bg-transparent pr-2 pl-7 text-foreground placeholder:text-muted-foreground focus:border-[color-mix(in_srgb,var(--foreground)_40%,transparent)]",
            typeClass("caption"),
          )}
        />
      </label>
    </>
  );
}

// The copy of an item's install command: which item was copied last (for
// COPIED_MS), and the text to copy by hand when the page may not write the
// clipboard.
function useCommandCopy(): { copied: string; notice: string; copy: (item: RemoteSkillItem) => Promise<void> } {
  const [copied, setCopied] = useState("");
  const [notice, setNotice] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async (item: RemoteSkillItem) => {
    const command = (item.install_command ?? "").trim();
    if (!command) return;
    const write = pageClipboard();
    let ok = false;
    if (write) {
      try {
        await write(command);
        ok = true;
      } catch {
        ok = false;
      }
    }
    if (!ok) {
      setNotice("请手动复制：" + command);
      return;
    }
    setCopied(item.slug);
    setNotice("");
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied((now) => (now === item.slug ? "" : now)), COPIED_MS);
  };
  return { copied, notice, copy };
}

// What the catalog shows below its head: the way to connect, the failure with
// its retry, the loading line, or the category filter and the list.
function CatalogBody({
  busy,
  run,
  catalog,
  catalogLoading: loading,
  catalogError,
  connected,
  onRefreshCatalog,
  onRecharge,
  onGoHome,
  folder,
  installed,
  category,
  onCategory,
  sort,
  search,
  shown,
}: CatalogProps & {
  category: string;
  onCategory: (id: string) => void;
  sort: CatalogSort;
  search: string;
  shown: RemoteSkillItem[];
}) {
  const [installing, setInstalling] = useState("");
  const { copied, notice: copyNotice, copy } = useCommandCopy();
  const install = async (slug: string) => {
    setInstalling(slug);
    try {
      await run("skill-install-remote", slug);
    } finally {
      setInstalling("");
    }
  };

  if (!connected) {
    return (
      <PageCard className="items-center gap-2 px-6 py-8 text-center">
        <p className={typeClass("subtitle")} style={{ fontVariationSettings: fontWeights.semibold }}>
          接上助手后即可从官方广场一键安装 Skill
        </p>
        <p className={cn("text-muted-foreground", typeClass("caption"))}>{"支持自动校验压缩包并一键启用到 " + folder + "，无需手动下载或命令行配置。"}</p>
        <Button variant="primary" size="compact" onClick={onGoHome}>
          前往首页接上
        </Button>
      </PageCard>
    );
  }
  if (catalogError) {
    return (
      <PageCard className="items-center gap-2 px-6 py-8 text-center">
        <p data-part="catalog-error" className={typeClass("body")}>
          {catalogError}
        </p>
        <Button variant="tertiary" size="compact" disabled={busy || loading} onClick={onRefreshCatalog}>
          重试
        </Button>
      </PageCard>
    );
  }
  if (loading && !catalog) {
    return (
      <PageCard className="items-center justify-center px-6 py-8">
        <p className={cn("text-muted-foreground", typeClass("body"))}>正在同步官方 Skill 广场……</p>
      </PageCard>
    );
  }
  const categories = catalog?.categories ?? [];
  return (
    <>
      {categories.length > 0 && (
        <div role="group" aria-label="Skill 分类筛选" className="flex flex-wrap gap-1">
          {[{ id: "all", label: "全部" }, ...categories].map((c) => (
            <Button
              key={c.id}
              size="compact"
              variant={c.id === category ? "primary" : "ghost"}
              aria-pressed={c.id === category}
              onClick={() => onCategory(c.id)}
            >
              {c.label}
            </Button>
          ))}
        </div>
      )}
      {copyNotice && (
        <p role="status" data-part="copy-notice" className={cn("break-all text-muted-foreground", typeClass("caption"))}>
          {copyNotice}
        </p>
      )}
      {shown.length === 0 ? (
        <PageCard className="items-center justify-center px-6 py-8 text-center">
          <p className={cn("text-muted-foreground", typeClass("body"))}>
            {search.trim() ? "没有匹配的官方 Skill，试试换个关键词。" : "当前分类暂未上架官方 Skill，在后台配置发布后点「刷新广场」即可一键安装。"}
          </p>
        </PageCard>
      ) : (
        <ListCard label="官方 Skill 列表">
          {shown.map((item, i) => (
            <CatalogRow
              key={item.id + ":" + item.slug}
              item={item}
              rank={sort === "popular" && i < 3 && (item.install_count ?? 0) > 0 ? i + 1 : 0}
              installed={installed.has(item.slug)}
              busy={busy}
              installing={installing === item.slug}
              copied={copied === item.slug}
              onInstall={() => void install(item.slug)}
              onCopy={() => void copy(item)}
              onRecharge={onRecharge}
            />
          ))}
        </ListCard>
      )}
    </>
  );
}

const SpinnerIcon = ({ size }: { size?: number }) => <Spinner size={size} />;

function CatalogRow({
  item,
  rank,
  installed,
  busy,
  installing,
  copied,
  onInstall,
  onCopy,
  onRecharge,
}: {
  item: RemoteSkillItem;
  rank: number;
  installed: boolean;
  busy: boolean;
  installing: boolean;
  copied: boolean;
  onInstall: () => void;
  onCopy: () => void;
  onRecharge: () => void;
}) {
  const count = item.install_count ?? 0;
  const command = item.install_command ?? "";
  return (
    <li data-item={item.slug} className="flex items-center gap-3 border-b border-border px-4 py-3 last:border-b-0">
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <div className="flex min-w-0 flex-wrap items-center gap-1.5">
          {rank > 0 && (
            <Badge size="compact" color={rank === 1 ? "amber" : "gray"} data-part="rank">
              {"#" + rank}
            </Badge>
          )}
          <span className={cn("truncate", typeClass("body"))} style={{ fontVariationSettings: fontWeights.semibold }}>
            {item.title}
          </span>
          {item.tier === "premium" ? (
            <Badge size="compact" color={item.unlocked ? "green" : "amber"} data-part="tier">
              {item.unlocked ? "精品 · 已解锁" : "精品"}
            </Badge>
          ) : (
            <Badge size="compact" color="gray" data-part="tier">
              免费
            </Badge>
          )}
          {installed && (
            <Badge size="compact" color="green" variant="dot">
              已安装
            </Badge>
          )}
          <span className={cn("text-muted-foreground", typeClass("caption"))}>{supportedAgentsText(item.supported_agents)}</span>
          {count > 0 && (
            <span data-part="installs" className={cn("inline-flex items-center gap-0.5 text-muted-foreground tabular-nums", typeClass("caption"))}>
              <Flame size={12} aria-hidden />
              {installCountText(count) + " 次"}
            </span>
          )}
        </div>
        {item.summary && <p className={cn("truncate text-muted-foreground", typeClass("caption"))}>{item.summary}</p>}
        {item.unlocked && command && (
          <span
            data-part="command"
            className={cn("inline-flex max-w-full items-center gap-1 self-start rounded-md bg-accent px-1.5 py-0.5 font-mono text-muted-foreground", typeClass("micro"))}
          >
            <Terminal size={11} aria-hidden className="shrink-0" />
            <span className="truncate">{command}</span>
          </span>
        )}
      </div>
      <div className="flex shrink-0 flex-wrap items-center justify-end gap-1">
        {item.unlocked ? (
          <>
            {item.has_zip && !installed && (
              <Button variant="primary" size="compact" leadingIcon={Download} loading={installing} disabled={busy} onClick={onInstall}>
                一键安装
                <ForName name={item.title} />
              </Button>
            )}
            {command && (
              <Button variant="tertiary" size="compact" leadingIcon={copied ? Check : Copy} disabled={busy} onClick={onCopy}>
                {copied ? "已复制" : "复制命令"}
                <ForName name={item.title} />
              </Button>
            )}
          </>
        ) : (
          <Button variant="tertiary" size="compact" leadingIcon={Lock} disabled={busy} onClick={onRecharge}>
            去充值解锁
            <ForName name={item.title} />
          </Button>
        )}
      </div>
    </li>
  );
}
