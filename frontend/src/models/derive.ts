// What the Models page derives from an agent's catalog: the vendor groups in
// their display order, the context label of a model and the current default.

import type { DesktopCatalogModel, DesktopCatalogPayload, TierOption } from "../contracts";

// The vendors the page knows, in display order, with their group labels.
export const KNOWN_VENDORS = [
  { key: "Anthropic", label: "Anthropic · Claude" },
  { key: "OpenAI", label: "OpenAI · GPT" },
  { key: "Google", label: "Google · Gemini" },
  { key: "DeepSeek", label: "DeepSeek · 深度求索" },
  { key: "Zhipu", label: "Zhipu · 智谱 GLM" },
  { key: "Moonshot", label: "Moonshot · Kimi" },
] as const;

export const OTHER_VENDOR = "其他模型";

export const TIER_LABELS: Record<string, string> = { economy: "省钱线路", balanced: "均衡线路", stable: "优选线路" };

// The line as the toolbar names it: the page's own label for the three lines
// it knows, else the label the service gives the line in the agent's status
// row (the one the home card's tier switch shows), else the name itself.
export function tierLabel(tier: string, options?: TierOption[]): string {
  return TIER_LABELS[tier] ?? options?.find((o) => o.name === tier)?.label ?? tier;
}

// The group a model belongs to: a known vendor whatever its letter case,
// else the trimmed vendor text, else the catch-all group.
export function vendorKey(model: Pick<DesktopCatalogModel, "vendor">): string {
  const vendor = (model.vendor ?? "").trim();
  if (vendor === "") return OTHER_VENDOR;
  const lower = vendor.toLowerCase();
  return KNOWN_VENDORS.find((v) => v.key.toLowerCase() === lower)?.key ?? vendor;
}

export interface ModelGroup {
  key: string;
  label: string;
  models: DesktopCatalogModel[];
}

// The models by vendor: known vendors first in their fixed order, then the
// others by a locale-aware comparison; each group keeps the catalog's order.
export function groupModels(models: DesktopCatalogModel[] | undefined): ModelGroup[] {
  const byKey = new Map<string, DesktopCatalogModel[]>();
  for (const m of models ?? []) {
    const key = vendorKey(m);
    const list = byKey.get(key);
    if (list) list.push(m);
    else byKey.set(key, [m]);
  }
  const known = KNOWN_VENDORS.filter((v) => byKey.has(v.key)).map((v) => ({ key: v.key, label: v.label, models: byKey.get(v.key)! }));
  const knownKeys = new Set<string>(KNOWN_VENDORS.map((v) => v.key));
  const others = [...byKey.keys()]
    .filter((k) => !knownKeys.has(k))
    .sort((a, b) => a.localeCompare(b))
    .map((key) => ({ key, label: key, models: byKey.get(key)! }));
  return [...known, ...others];
}

// "128K 上下文", "1.5M 上下文", or nothing for an unknown window.
export function contextLabel(contextWindow: number | undefined): string {
  const n = contextWindow ?? 0;
  if (!Number.isFinite(n) || n <= 0) return "";
  if (n >= 1_000_000) {
    const m = n / 1_000_000;
    return (n % 1_000_000 === 0 ? String(m) : m.toFixed(1)) + "M 上下文";
  }
  return Math.round(n / 1000) + "K 上下文";
}

// The model new sessions use: the one the saved preferences chose, else the
// line's default.
export function currentDefault(catalog: DesktopCatalogPayload | undefined): string {
  return catalog?.active_model || catalog?.default_model || "";
}
