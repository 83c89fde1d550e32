import { describe, expect, it } from "vitest";
import type { DesktopState, ToolStatus } from "../contracts";
import type { ShellSnapshot } from "../shell/store";
import { compactCount, freshMachine, isDefaultWorkDir, recentFolders, switchAccountAgent, toolsWithUpdates, visibleBanners } from "./derive";

describe("compact count", () => {
  it.each([
    [Number.NaN, "0"],
    [Number.POSITIVE_INFINITY, "0"],
    [-5, "0"],
    [0, "0"],
    [999, "999"],
    [1000, "1.0K"],
    [12_345, "12.3K"],
    [999_999, "1000.0K"],
    [1_000_000, "1.00M"],
    [2_345_678, "2.35M"],
  ])("%s gives %s", (n, text) => expect(compactCount(n)).toBe(text));
});

describe("recent folder labels", () => {
  it.each([
    { current: "/c/work", recent: ["/a/x/proj", "/b/y/proj"], labels: ["x/proj", "y/proj"] },
    { current: "/c/work", recent: ["/a/x/proj"], labels: ["proj"] },
    { current: "/a/x/proj", recent: ["/a/x/proj", "/b/y/proj"], labels: ["y/proj"] },
    { current: "/c/proj", recent: ["/b/y/proj", "C:\\u\\docs"], labels: ["y/proj", "docs"] },
    { current: "/c/work", recent: ["/proj", "/b/proj"], labels: ["proj", "b/proj"] },
  ])("$recent with $current", ({ current, recent, labels }) => {
    expect(recentFolders(current, recent).map((r) => r.label)).toEqual(labels);
  });
});

describe("default work folder", () => {
  it.each([
    ["/Users/me/Quorvantix工作区", true],
    ["/Users/me/Quorvantix工作区/", true],
    ["C:\\Users\\me\\quorvantix-workspace\\", true],
    ["/Users/me/Quorvantix工作区//", false],
    ["/Users/me/Quorvantix工作区/sub", false],
    ["/Users/me/myQuorvantix工作区", false],
    ["", false],
  ])("%s → %s", (dir, yes) => expect(isDefaultWorkDir(dir)).toBe(yes));
});

const t = (agent: string, patch: Partial<ToolStatus> = {}): ToolStatus => ({
  agent,
  cliInstalled: false,
  guiInstalled: false,
  guiAvailable: true,
  inspected: true,
  guiInspected: true,
  ...patch,
});
const rows = (claude: string, codex: string) =>
  [
    ["claude", claude],
    ["codex", codex],
  ].map(([agent, state]) => ({ installed: true, configured: true, running: false, agent, name: agent, badge: "", state, button: "", action: "" }));

describe("values derived from the state", () => {
  it("fresh machine needs a non-empty, inspected list with nothing installed", () => {
    expect(freshMachine({ view: { screen: "home" }, statuses: [], tools: [] })).toBe(false);
    expect(freshMachine({ view: { screen: "home" }, statuses: [], tools: [t("claude"), t("codex")] })).toBe(true);
    expect(freshMachine({ view: { screen: "home" }, statuses: [], tools: [t("claude"), t("codex", { inspected: false })] })).toBe(false);
    expect(freshMachine({ view: { screen: "home" }, statuses: [], tools: [t("claude", { guiInstalled: true })] })).toBe(false);
  });

  it("switch-account names Codex only when Codex alone works", () => {
    const s = (a: string, b: string): DesktopState => ({ view: { screen: "home" }, statuses: rows(a, b) });
    expect([switchAccountAgent(s("none", "ok")), switchAccountAgent(s("ok", "ok")), switchAccountAgent(s("none", "none"))]).toEqual(["codex", undefined, undefined]);
  });

  it("tools with updates keep list order", () => {
    const s: DesktopState = { view: { screen: "home" }, statuses: [], tools: [t("codex", { updateAvailable: true }), t("claude"), t("claude", { updateAvailable: true })] };
    expect(toolsWithUpdates(s)).toEqual(["codex", "claude"]);
  });
});

describe("banner order", () => {
  const snap = (patch: Partial<ShellSnapshot>, state?: Partial<DesktopState>): ShellSnapshot =>
    ({
      page: "home",
      error: "",
      versionLabel: "",
      dismissedVersion: "",
      anyConnected: false,
      busy: false,
      state: state ? { view: { screen: "home" }, statuses: [], ...state } : undefined,
      ...patch,
    }) as ShellSnapshot;
  it.each([
    { name: "nothing held", s: snap({}), want: ["first-load"] },
    { name: "nothing held, with an error", s: snap({ error: "x" }), want: ["error"] },
    {
      name: "all at once, home",
      s: snap({ versionLabel: "0.3", anyConnected: true, busy: true, error: "e" }, { version: "1-test", balance: { text: "¥1", low: true } }),
      want: ["test-build", "client-update", "low-balance", "error", "busy"],
    },
    {
      name: "another page keeps only the page-wide ones",
      s: snap({ page: "usage", versionLabel: "0.3", anyConnected: true }, { version: "1-test", balance: { text: "¥1", low: true }, engineError: "坏了" }),
      want: ["client-update", "error"],
    },
    { name: "dismissed version", s: snap({ versionLabel: "0.3", dismissedVersion: "0.3" }, {}), want: [] },
    { name: "a newer version after a dismissal", s: snap({ versionLabel: "0.4", dismissedVersion: "0.3" }, {}), want: ["client-update"] },
    { name: "low balance needs a connection", s: snap({}, { balance: { text: "¥1", low: true } }), want: [] },
  ])("$name", ({ s, want }) => expect(visibleBanners(s)).toEqual(want));
});
