import { useMemo } from "react";
import { Check, ExternalLink, RefreshCw, Sparkles } from "lucide-react";
import {
  Badge,
  Banner,
  BannerAction,
  BannerActions,
  BannerDescription,
  BannerTitle,
  Button,
  Card,
  Elevated,
  InputCopy,
  Spinner,
  cn,
  fontWeights,
  typeClass,
} from "../kit";
import { AGENT_NAMES, type Agent, type DesktopCatalogModel, type DesktopCatalogPayload, type TierOption } from "../contracts";
import { usePageShell, usePageShellStore } from "../shell/context";
import { EmptyPageCard, UnreachableBanner } from "../parts/cards";
import { Words } from "../parts/words";
import { contextLabel, currentDefault, groupModels, tierLabel } from "./derive";

export interface ModelsPageProps {
  agent: Agent;
  catalog?: DesktopCatalogPayload;
  // The lines of the agent's status row, for the names the service gives them.
  tiers?: TierOption[];
  connected: boolean;
  // Connected, but the service cannot be reached: the held catalog is the
  // last one read.
  unreachable?: boolean;
  onRetry?: () => void;
  loading: boolean;
  busy: boolean;
  onRefresh: () => void;
  onGoHome: () => void;
  onOpenPricing: () => void;
  // A model id for a model card; an empty id with mode "native" for the way
  // back from the domestic mode.
  onSelectModel: (model: string, mode?: string) => void;
}

// The page as the frame shows it: the held catalog of the selected agent.
export function ModelsScreen() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const agent = snap.agent;
  return (
    <ModelsPage
      agent={agent}
      catalog={snap.state?.catalogs?.[agent]}
      tiers={snap.state?.statuses?.find((r) => r.agent === agent)?.tiers}
      connected={snap.selectedConnected || snap.selectedUnreachable}
      unreachable={snap.selectedUnreachable}
      onRetry={() => void store.recheck()}
      loading={snap.modelsLoading}
      busy={snap.busy || snap.unavailable}
      onRefresh={() => void store.pageLoader("models", agent)}
      onGoHome={() => store.goToPage("home")}
      onOpenPricing={() => void store.act("open-pricing")}
      onSelectModel={(model, mode) => void store.selectModel(agent, model, mode)}
    />
  );
}

export function ModelsPage(props: ModelsPageProps) {
  const { agent, catalog, connected } = props;
  if (!connected) {
    return (
      <EmptyPageCard
        heading={"先接上 " + AGENT_NAMES[agent] + "，即可查看已授权的模型清单"}
        text="Quorvantix 会按你当前选择的线路自动同步可用模型（支持 Anthropic、OpenAI、Google、DeepSeek、智谱与 Kimi），并可在这里一键复制模型 ID。"
        action={
          <Button variant="primary" size="compact" onClick={props.onGoHome}>
            前往首页接上
          </Button>
        }
      />
    );
  }
  return <ConnectedModels {...props} catalog={catalog} />;
}

function ConnectedModels({ agent, catalog, tiers, unreachable, onRetry, loading, busy, onRefresh, onOpenPricing, onSelectModel }: ModelsPageProps) {
  const models = catalog?.models;
  // The grouping follows the list itself, not every new state object.
  const groups = useMemo(() => groupModels(models), [models]);
  const count = models?.length ?? 0;
  const chosen = currentDefault(catalog);
  const cnMode = agent === "claude" && catalog?.claude_mode === "cn";
  const locked = busy || loading;
  return (
    <div data-slot="models-page" data-stale={unreachable || undefined} className="@container flex flex-col gap-4">
      {unreachable && <UnreachableBanner what="模型清单" held={!!catalog} disabled={busy} onRetry={() => onRetry?.()} />}
      <div data-slot="models-toolbar" className="flex flex-wrap items-center justify-between gap-2">
        <div className="flex flex-wrap items-center gap-1.5">
          <Badge size="compact" color="gray">{"共 " + count + " 个可用模型"}</Badge>
          {catalog?.tier ? (
            <Badge size="compact" color="blue">
              {tierLabel(catalog.tier, tiers)}
            </Badge>
          ) : null}
          {groups.length > 0 && <Badge size="compact" color="gray">{groups.length + " 家厂商"}</Badge>}
        </div>
        <div className="flex items-center gap-1">
          <Button variant="ghost" size="compact" trailingIcon={ExternalLink} onClick={onOpenPricing}>
            查看价格说明
          </Button>
          <Button variant="tertiary" size="compact" leadingIcon={loading ? Spinner : RefreshCw} disabled={loading} onClick={onRefresh}>
            {loading ? "正在同步" : "刷新清单"}
          </Button>
        </div>
      </div>
      {chosen && (
        <Banner status="info" contrast="low" size="compact" icon={Sparkles}>
          <BannerTitle>
            {"当前默认主模型：" + chosen}
            {cnMode && "（国产省钱模式）"}
          </BannerTitle>
          <BannerDescription>
            <Words
              text={
                "在 " + AGENT_NAMES[agent] + " 中无需手动改文件即可直接开聊；点击下方任意模型卡片的「设为默认」可一键切换，或复制模型 ID 临时使用。"
              }
            />
          </BannerDescription>
          {cnMode && (
            <BannerActions>
              <BannerAction variant="secondary" disabled={locked} onClick={() => onSelectModel("", "native")}>
                切回原版 Claude 三档
              </BannerAction>
            </BannerActions>
          )}
        </Banner>
      )}
      {count === 0 ? (
        loading ? (
          <EmptyPageCard heading="正在获取可用模型……" text="请稍等片刻，正在从当前线路同步授权模型。" />
        ) : (
          <EmptyPageCard heading="暂时没有展示的模型清单" text="你仍可以直接打开助手使用默认模型，或点击右上角「刷新清单」重新同步。" />
        )
      ) : (
        groups.map((g) => (
          <section key={g.key} aria-label={g.label} data-slot="model-group" className="flex flex-col gap-2">
            <div className="flex items-center gap-2 px-0.5">
              <h2 className={typeClass("subtitle")} style={{ fontVariationSettings: fontWeights.semibold }}>
                {g.label}
              </h2>
              <Badge size="compact" color="gray">
                {g.models.length}
              </Badge>
            </div>
            {/* Two columns from the small width of the page's own column. */}
            <div className="grid grid-cols-1 gap-3 @min-[40rem]:grid-cols-2">
              {g.models.map((m) => (
                <ModelCard key={m.id} model={m} isDefault={m.id === chosen} locked={locked} onSelect={() => onSelectModel(m.id)} />
              ))}
            </div>
          </section>
        ))
      )}
    </div>
  );
}

function ModelCard({ model, isDefault, locked, onSelect }: { model: DesktopCatalogModel; isDefault: boolean; locked: boolean; onSelect: () => void }) {
  const name = model.display_name || model.id;
  const context = contextLabel(model.context_window);
  return (
    <Elevated offset={1} className="rounded-xl">
      <Card size="compact" data-slot="model-card" data-model={model.id} className="min-h-0 gap-2.5 p-3.5">
        <div className="flex min-h-7 items-start justify-between gap-2">
          <div className="flex min-w-0 flex-wrap items-center gap-1.5">
            <span className={cn("min-w-0 truncate", typeClass("body"))} style={{ fontVariationSettings: fontWeights.semibold }}>
              {name}
            </span>
            {model.is_latest && (
              <Badge size="compact" color="accent">
                最新
              </Badge>
            )}
            {model.role_label ? (
              <Badge size="compact" color="gray" variant="ghost">
                {model.role_label}
              </Badge>
            ) : null}
          </div>
          {isDefault ? (
            <Badge size="compact" color="green" className="mt-1 shrink-0">
              默认
            </Badge>
          ) : (
            // Every card has this button; a screen reader hears whose it is.
            <Button
              variant="tertiary"
              size="compact"
              leadingIcon={Check}
              disabled={locked}
              onClick={onSelect}
              className="shrink-0"
              aria-label={"设为默认 · " + name}
            >
              设为默认
            </Button>
          )}
        </div>
        {context && (
          <div>
            <Badge size="compact" color="gray">
              {context}
            </Badge>
          </div>
        )}
        <InputCopy value={model.id} size="compact" role="group" aria-label={"复制模型 ID " + model.id} />
      </Card>
    </Elevated>
  );
}
