import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { openPage } from "../testing/page-frame";
import { themeStore } from "../theme-store";
import { toolCheckNote } from "./SettingsPage";

afterEach(() => {
  vi.useRealTimers();
  themeStore().setMode("system");
});

const button = (name: RegExp | string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const part = (name: string) => document.querySelector(`[data-part="${name}"]`) as HTMLButtonElement;

describe("tool update note", () => {
  it.each([
    { error: undefined, checkedAt: undefined, note: "每天自动检查一次" },
    { error: undefined, checkedAt: "", note: "每天自动检查一次" },
    { error: undefined, checkedAt: "yesterday-ish", note: "每天自动检查一次" },
    { error: "检查超时", checkedAt: "2026-12-01T08:00:00Z", note: "检查超时" },
    // Chinese date and time whatever the runtime's own locale.
    { error: undefined, checkedAt: "2026-12-17T10:06:05", note: "上次检查 2026/12/17 10:06:05" },
    { error: undefined, checkedAt: "2026-12-17T22:06:05", note: "上次检查 2026/12/17 22:06:05" },
  ])("$checkedAt / $error", ({ error, checkedAt, note }) => {
    expect(toolCheckNote(error, checkedAt)).toBe(note);
  });
});

describe("settings page", () => {
  it("an install running with the page otherwise idle locks the client update and the restore, not the tool check", async () => {
    const page = await openPage("settings", { installTasks: [{ agent: "codex", line: "正在安装", busy: true }] });
    expect(part("client-update").disabled).toBe(true);
    expect(part("restore").disabled).toBe(true);
    expect(part("tool-update").disabled).toBe(false);
    fireEvent.click(part("tool-update"));
    expect(page.sent("check-updates")).toEqual([{ action: "check-updates", confirm: false }]);
    // A tool check does not mark the page busy, and while it runs the engine says so.
    await page.push({ toolUpdates: { checking: true } });
    expect(part("tool-update").textContent).toBe("正在检查更新…");
    expect(part("tool-update").disabled).toBe(true);
    expect(part("copy-report").disabled).toBe(false);
  });

  it("an offered client version shows in the badge, the note and the button", async () => {
    const page = await openPage("settings");
    expect(part("client-update").textContent).toBe("检查客户端更新");
    expect(screen.getByText("当前版本 0.2.0-beta.14")).toBeTruthy();
    page.commands.update = { available: true, version: "1.2.3" };
    fireEvent.click(part("client-update"));
    await act(async () => {});
    expect(part("client-update").textContent).toBe("Quorvantix有更新 1.2.3");
    expect(screen.getByText("新版本 1.2.3")).toBeTruthy();
    expect(screen.getByText("当前版本 0.2.0-beta.14，可更新到 1.2.3")).toBeTruthy();
  });

  it("the diagnostics: preview only with a report, copied label for 3 s, the manual-copy text on failure", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const page = await openPage("settings", { report: "" });
    expect(part("report-preview")).toBeNull();
    await page.push({ report: "os: linux\nclaude: ok" });
    const preview = part("report-preview");
    expect(preview.hasAttribute("open")).toBe(false);
    expect(within(preview).getByText("预览即将复制的内容")).toBeTruthy();
    expect(preview.querySelector("pre")?.textContent).toBe("os: linux\nclaude: ok");

    fireEvent.click(button("复制诊断信息"));
    expect(page.sent("copy-report")).toEqual([{ action: "copy-report", confirm: false }]);
    await page.answer("copy-report");
    expect(part("copy-report").textContent).toBe("已复制诊断信息");
    await act(async () => vi.advanceTimersByTime(3_100));
    expect(part("copy-report").textContent).toBe("复制诊断信息");

    fireEvent.click(part("copy-report"));
    await page.answer("copy-report", { error: "暂时没有可复制的内容" });
    expect(document.querySelector('[data-banner="error"]')?.textContent).toContain("没能复制，请手动选中并复制。");
    expect(part("copy-report").textContent).toBe("复制诊断信息");
  });

  it("the theme switch sets the page's mode; restore asks the engine for its confirmation", async () => {
    const page = await openPage("settings");
    const group = screen.getByRole("group", { name: "主题" });
    expect(within(group).getAllByRole("button").map((b) => [b.textContent, b.getAttribute("aria-pressed")])).toEqual([
      ["跟随系统", "true"],
      ["浅色", "false"],
      ["深色", "false"],
    ]);
    fireEvent.click(within(group).getByRole("button", { name: "深色" }));
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(localStorage.getItem("quorvantix:theme")).toBe("dark");
    expect(within(group).getByRole("button", { name: "深色" }).getAttribute("aria-pressed")).toBe("true");

    fireEvent.click(part("restore"));
    expect(page.sent("restore")).toEqual([{ action: "restore", confirm: false }]);
    // While the action runs the page is busy: nothing else starts.
    expect(part("restore").disabled).toBe(true);
    expect(part("tool-update").disabled).toBe(true);
    await page.answer("restore", { state: { view: { screen: "confirm", name: "全部恢复设置", action: "restore-confirm", button: "确认恢复" } } });
    expect(part("restore").disabled).toBe(false);
  });
});
