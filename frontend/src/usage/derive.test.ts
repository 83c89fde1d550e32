import { afterAll, describe, expect, it, vi } from "vitest";
import { buildHeatMap, dateText, duration, heatLevel, heatStart, logTime } from "./derive";

// A zone with summer time, so a step of fixed milliseconds would show. It is
// set before the tables below are built, and put back for other files.
vi.stubEnv("TZ", "America/New_York");
afterAll(() => {
  vi.unstubAllEnvs();
});

const local = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);

describe("heat map levels", () => {
  it.each([
    [0, 8, 0],
    [2, 8, 1],
    [4, 8, 2],
    [6, 8, 3],
    [7, 8, 4],
    [8, 8, 4],
    [3, 0, 0],
  ])("%s requests of a busiest %s give level %s", (r, max, level) => expect(heatLevel(r, max)).toBe(level));

  it("takes the maximum from the list; a missing day is level 0; a later entry for a date wins", () => {
    const map = buildHeatMap(
      [
        { date: "2026-12-01", requests: 2, tokens: 10, costCny: "0.10" },
        { date: "2026-12-02", requests: 4, tokens: 10, costCny: "0.10" },
        { date: "2026-12-03", requests: 6, tokens: 10, costCny: "0.10" },
        { date: "2026-12-04", requests: 8, tokens: 10, costCny: "0.10" },
        { date: "2026-12-04", requests: 7, tokens: 99, costCny: "0.99" },
        { date: "2026-12-05", requests: 8, tokens: 10, costCny: "0.10" },
      ],
      local(2026, 12, 16),
    );
    const cells = new Map(map.weeks.flat().map((c) => [c.date, c]));
    expect(map.max).toBe(8);
    expect(["2026-12-01", "2026-12-02", "2026-12-03", "2026-12-04", "2026-11-30"].map((d) => cells.get(d)!.level)).toEqual([1, 2, 3, 4, 0]);
    expect(cells.get("2026-12-04")).toMatchObject({ requests: 7, tokens: 99, costCny: "0.99" });
    expect(cells.get("2026-11-30")).toMatchObject({ requests: 0, tokens: 0, costCny: "0.00" });
  });
});

describe("heat map layout", () => {
  it.each([
    { name: "a Wednesday starts 367 days back", today: local(2026, 12, 16), first: "2025-12-14", last: ["2026-12-13", "2026-12-19"] },
    { name: "a Sunday starts 364 days back", today: local(2026, 12, 13), first: "2025-12-14", last: ["2026-12-13", "2026-12-19"] },
    { name: "a Saturday starts 370 days back", today: local(2026, 12, 19, 23, 59), first: "2025-12-14", last: ["2026-12-13", "2026-12-19"] },
    { name: "just after midnight of a Sunday", today: local(2026, 3, 8, 0, 1), first: "2025-03-09", last: ["2026-03-08", "2026-03-14"] },
  ])("$name", ({ today, first, last }) => {
    const map = buildHeatMap([], today);
    expect(dateText(heatStart(today))).toBe(first);
    expect(map.weeks).toHaveLength(53);
    expect(map.weeks[0][0].date).toBe(first);
    expect([map.weeks[52][0].date, map.weeks[52][6].date]).toEqual(last);
    // Every cell is the next calendar day, through both changes of summer time.
    const dates = map.weeks.flat().map((c) => c.date);
    const start = heatStart(today);
    dates.forEach((d, i) => expect(d).toBe(dateText(new Date(start.getFullYear(), start.getMonth(), start.getDate() + i))));
    expect(map.weeks.every((w) => new Date(w[0].date + "T12:00").getDay() === 0)).toBe(true);
  });

  it("marks a month on its first Sunday column, at least 3 columns after the last marker", () => {
    // From Sunday 2025-03-09 the first Sundays of April, May and June fall on
    // columns 4, 8 and 12.
    const map = buildHeatMap([], local(2026, 3, 8));
    expect(map.months.slice(0, 4)).toEqual([
      { week: 0, label: "3月" },
      { week: 4, label: "4月" },
      { week: 8, label: "5月" },
      { week: 12, label: "6月" },
    ]);
    const gaps = map.months.slice(1).map((m, i) => m.week - map.months[i].week);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(3);
  });

  it("moves a month that begins too close to the last marker onto a later column", () => {
    // The grid of Saturday 2026-01-31 starts on Sunday 2025-01-26: January is
    // marked on column 0 and February's first Sunday (2 Feb) is column 1, too
    // close, so February is marked on column 3; March then waits for column 6,
    // since its first Sunday (2 March) is only two columns after that.
    const map = buildHeatMap([], local(2026, 1, 31));
    expect(map.months.slice(0, 3)).toEqual([
      { week: 0, label: "1月" },
      { week: 3, label: "2月" },
      { week: 6, label: "3月" },
    ]);
  });
});

describe("log time and duration", () => {
  it.each([
    [0, "-"],
    [undefined, "-"],
    [local(2026, 3, 3, 9, 5).getTime() / 1000, "03-03 09:05"],
    [local(2026, 12, 31, 23, 59).getTime() / 1000 + 59, "12-31 23:59"],
  ])("time %s gives %s", (t, text) => expect(logTime(t)).toBe(text));

  it.each([
    [0, "-"],
    [-5, "-"],
    [undefined, "-"],
    [850, "850ms"],
    [999, "999ms"],
    [1000, "1.0s"],
    [1530, "1.5s"],
  ])("%s ms gives %s", (ms, text) => expect(duration(ms)).toBe(text));
});
