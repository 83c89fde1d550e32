// What the Usage page derives from the usage snapshot: the heat map of the
// last 365 days and the formats of the figures and the request log.

import type { UsageHeatmapDay, UsageSnapshot } from "../contracts";

export const RANGES = [
  { value: "24h", label: "24小时" },
  { value: "7d", label: "7天" },
  { value: "30d", label: "30天" },
  { value: "90d", label: "90天" },
] as const;

export function rangeLabel(range: string): string {
  return RANGES.find((r) => r.value === range)?.label ?? RANGES[0].label;
}

// Only a snapshot of the selected range may fill the cards and the log.
export function snapshotMatches(usage: UsageSnapshot | undefined, range: string): usage is UsageSnapshot {
  return !!usage && usage.range === range;
}

export interface HeatCell {
  date: string;
  month: number;
  day: number;
  requests: number;
  tokens: number;
  costCny: string;
  level: 0 | 1 | 2 | 3 | 4;
}

export interface MonthMarker {
  week: number;
  label: string;
}

export interface HeatMap {
  weeks: HeatCell[][];
  months: MonthMarker[];
  max: number;
}

const pad = (n: number) => String(n).padStart(2, "0");

// The local calendar date in the service's form, "2026-03-09".
export function dateText(d: Date): string {
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate());
}

// A day's shade from its share of the busiest day.
export function heatLevel(requests: number, max: number): HeatCell["level"] {
  if (!(requests > 0) || !(max > 0)) return 0;
  const q = requests / max;
  return q <= 0.25 ? 1 : q <= 0.5 ? 2 : q <= 0.75 ? 3 : 4;
}

// The Sunday the grid starts on: on or before the day 364 days before today.
// Days are stepped on the calendar, not in fixed milliseconds, so a change
// to or from summer time cannot shift a column.
export function heatStart(today: Date): Date {
  return new Date(today.getFullYear(), today.getMonth(), today.getDate() - 364 - today.getDay());
}

// The grid of the last 365 days, one column per week from Sunday to
// Saturday, with the month markers above it.
export function buildHeatMap(list: UsageHeatmapDay[] | undefined, now: Date = new Date()): HeatMap {
  const days = new Map<string, UsageHeatmapDay>();
  let max = 0;
  for (const d of list ?? []) {
    days.set(d.date, d);
    if (d.requests > max) max = d.requests;
  }
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const start = heatStart(today);
  const weeks: HeatCell[][] = [];
  const months: MonthMarker[] = [];
  let lastMonth = -1;
  for (let offset = 0; ; offset += 7) {
    const first = new Date(start.getFullYear(), start.getMonth(), start.getDate() + offset);
    if (first > today) break;
    const week: HeatCell[] = [];
    for (let i = 0; i < 7; i++) {
      const d = new Date(first.getFullYear(), first.getMonth(), first.getDate() + i);
      const date = dateText(d);
      const entry = days.get(date);
      const requests = entry?.requests ?? 0;
      week.push({
        date,
        month: d.getMonth() + 1,
        day: d.getDate(),
        requests,
        tokens: entry?.tokens ?? 0,
        costCny: entry?.costCny ?? "0.00",
        level: heatLevel(requests, max),
      });
    }
    const month = first.getMonth();
    const index = weeks.length;
    if (month !== lastMonth && (months.length === 0 || index - months[months.length - 1].week >= 3)) {
      months.push({ week: index, label: month + 1 + "月" });
      lastMonth = month;
    }
    weeks.push(week);
  }
  return { weeks, months, max };
}

// "03-03 09:05" in local time, or "-" for an unknown time.
export function logTime(createdAt: number | undefined): string {
  if (!createdAt) return "-";
  const d = new Date(createdAt * 1000);
  if (Number.isNaN(d.getTime())) return "-";
  return pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + pad(d.getHours()) + ":" + pad(d.getMinutes());
}

// "850ms", "1.5s", or "-" when the service did not time the request.
export function duration(ms: number | undefined): string {
  if (ms === undefined || !(ms > 0)) return "-";
  return ms >= 1000 ? (ms / 1000).toFixed(1) + "s" : Math.round(ms) + "ms";
}
