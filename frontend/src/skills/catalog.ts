// What the Skills page derives from the service's skill catalog: the shown
// list, its orders and the texts of a row.

import { AGENT_NAMES, type RemoteSkillItem } from "../contracts";

export type CatalogSort = "recommended" | "popular" | "latest";

export const SORTS: readonly { key: CatalogSort; text: string }[] = [
  { key: "recommended", text: "推荐" },
  { key: "popular", text: "热门" },
  { key: "latest", text: "最新" },
];

const num = (n: number | undefined) => (typeof n === "number" && Number.isFinite(n) ? n : 0);
const when = (i: RemoteSkillItem) => num(i.created_at) || num(i.updated_at);

const ORDERS: Record<CatalogSort, (a: RemoteSkillItem, b: RemoteSkillItem) => number> = {
  popular: (a, b) => num(b.install_count) - num(a.install_count) || num(a.sort_order) - num(b.sort_order) || num(a.id) - num(b.id),
  latest: (a, b) => when(b) - when(a) || num(b.id) - num(a.id),
  recommended: (a, b) => num(a.sort_order) - num(b.sort_order) || num(a.id) - num(b.id),
};

// The items of the category that match the search, in the chosen order.
export function shownItems(items: readonly RemoteSkillItem[] | undefined, category: string, search: string, sort: CatalogSort): RemoteSkillItem[] {
  const needle = search.trim().toLowerCase();
  return (items ?? [])
    .filter((i) => category === "all" || i.category === category)
    .filter((i) => needle === "" || [i.title ?? "", i.summary ?? "", i.slug ?? ""].join(" ").toLowerCase().includes(needle))
    .sort(ORDERS[sort]);
}

// 12,345 → 1.2w, 1,500 → 1.5k, 999 → 999.
export function installCountText(n: number | undefined): string {
  const v = num(n);
  if (v >= 10_000) return (v / 10_000).toFixed(1) + "w";
  if (v >= 1000) return (v / 1000).toFixed(1) + "k";
  return String(v);
}

export function supportedAgentsText(list: readonly string[] | undefined): string {
  if (!list || list.length === 0) return "Claude Code / Codex";
  return list.map((a) => (a === "claude" || a === "codex" ? AGENT_NAMES[a] : a)).join(" · ");
}
