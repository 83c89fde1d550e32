import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { FakeShell, flush, state } from "../testing/fake-shell";
import { PageShellProvider } from "../shell/context";
import { PageShellStore } from "../shell/store";
import { initI18n } from "../i18n";
import { Frame } from "./Frame";
import { InputCopy } from "../kit/input-copy";

let shell: FakeShell;
let store: PageShellStore;

beforeEach(() => {
  initI18n();
  localStorage.clear();
  shell = new FakeShell();
  store = new PageShellStore(shell, { focusTarget: new EventTarget() as unknown as Window });
});
afterEach(() => {
  store.stop();
  vi.useRealTimers();
});

const frame = () =>
  render(
    <PageShellProvider store={store}>
      <Frame />
    </PageShellProvider>,
  );

describe("frame before and after the first state", () => {
  it("before any state: first-load banner, placeholder balance, personal workspace, bare version line", async () => {
    frame();
    await act(flush);
    expect(document.querySelector('[data-banner="first-load"]')?.textContent).toBe("正在检测本机助手……");
    expect(document.querySelector('[data-slot="balance"]')?.textContent).toBe("接上后查看余额");
    expect(screen.getByRole("button", { name: "工作区菜单：个人工作区" })).toBeTruthy();
    expect(document.querySelector('[data-part="version-line"]')?.textContent).toBe("Quorvantix ");
  });

  it("a check without an update opens the current-version notice with only 关闭", async () => {
    shell.auto = (cmd) => (cmd === "desktop_state" ? state({ revision: 1, version: "0.2.0-beta.14" }) : cmd === "check_app_update" ? { available: false } : undefined);
    frame();
    await act(flush);
    fireEvent.click(document.querySelector('[data-part="version-line"]')!);
    await act(flush);
    const dialog = screen.getByTestId("update-dialog");
    expect(within(dialog).getByRole("heading").textContent).toBe("Quorvantix已是最新版本");
    expect(within(dialog).getAllByRole("button").map((b) => b.textContent)).toEqual(["关闭", "Close"]);
  });

  it("the notice toast hides itself after 4.5 s and at once when closed", async () => {
    vi.useFakeTimers();
    shell.auto = (cmd) => (cmd === "desktop_state" ? state({ revision: 1 }) : undefined);
    frame();
    await act(flush);
    await act(async () => shell.emit("desktop_progress", state({ revision: 1, view: { screen: "home", notice: "安装好了，现在可以接上。" } })));
    expect(document.querySelector('[data-slot="notice-toast"]')?.textContent).toContain("安装好了");
    await act(async () => vi.advanceTimersByTime(4_600));
    expect(document.querySelector('[data-slot="notice-toast"]')).toBeNull();
    await act(async () => shell.emit("desktop_progress", state({ revision: 2, view: { screen: "home", notice: "已切换" } })));
    fireEvent.click(screen.getByRole("button", { name: "关闭提示" }));
    expect(document.querySelector('[data-slot="notice-toast"]')).toBeNull();
  });
});

describe("copy field", () => {
  it.each([
    { name: "the clipboard works", clipboard: true, exec: false, outcome: "copied", copies: 1, label: "Copied" },
    { name: "the older path works", clipboard: false, exec: true, outcome: "copied", copies: 1, label: "Copied" },
    { name: "both paths fail", clipboard: false, exec: false, outcome: "failed", copies: 0, label: "Copy failed" },
  ])("$name", async ({ clipboard, exec, outcome, copies, label }) => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => (clipboard ? Promise.resolve() : Promise.reject(new Error("denied"))));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    document.execCommand = vi.fn(() => exec);
    const onCopy = vi.fn();
    render(<InputCopy value="12345" onCopy={onCopy} />);
    const button = screen.getByRole("button", { name: "Copy to clipboard" });
    await act(async () => fireEvent.click(button));
    expect(writeText).toHaveBeenCalledWith("12345");
    expect(button.getAttribute("data-outcome")).toBe(outcome);
    expect(button.getAttribute("aria-label")).toBe(label);
    expect(onCopy).toHaveBeenCalledTimes(copies);
    // A second press within two seconds restarts the two seconds.
    await act(async () => vi.advanceTimersByTime(1_500));
    await act(async () => fireEvent.click(button));
    await act(async () => vi.advanceTimersByTime(1_500));
    expect(button.getAttribute("data-outcome")).toBe(outcome);
    await act(async () => vi.advanceTimersByTime(600));
    expect(button.getAttribute("data-outcome")).toBe("idle");
  });
});

// Makes the window as narrow as the query asks, or wide.
function windowWidth(narrow: boolean) {
  Object.defineProperty(window, "matchMedia", {
    configurable: true,
    value: (query: string) => ({
      matches: narrow && query.includes("max-width"),
      media: query,
      addEventListener: () => {},
      removeEventListener: () => {},
    }),
  });
}

describe("the sidebar on the keyboard", () => {
  afterEach(() => delete (window as { matchMedia?: unknown }).matchMedia);

  it.each([
    ["a wide window", false],
    ["a window narrower than 768 px, with the icon sidebar", true],
  ])("in %s it is one Tab stop, the current page's entry, and the arrows move within it", async (_width, narrow) => {
    windowWidth(narrow);
    shell.auto = (cmd) => (cmd === "desktop_state" ? state({ revision: 1, version: "0.2.0" }) : undefined);
    store.start();
    frame();
    await act(flush);
    const sidebar = document.querySelector<HTMLElement>('[data-slot="sidebar"]')!;
    const stops = () => [...sidebar.querySelectorAll<HTMLElement>("button")].filter((b) => b.tabIndex === 0);
    const home = sidebar.querySelector<HTMLElement>('[data-page="home"]')!;
    expect(stops()).toEqual([home]);
    home.focus();
    fireEvent.keyDown(home, { key: "ArrowDown" });
    const usage = sidebar.querySelector<HTMLElement>('[data-page="usage"]')!;
    expect(document.activeElement).toBe(usage);
    expect(stops()).toEqual([usage]);
    // Up from the first control stays there; End reaches the version line.
    fireEvent.keyDown(usage, { key: "Home" });
    const first = document.activeElement as HTMLElement;
    expect(first.getAttribute("aria-label")).toMatch(/^工作区菜单/);
    fireEvent.keyDown(first, { key: "ArrowUp" });
    expect(document.activeElement).toBe(first);
    // The arrow on the workspace menu's trigger moves on instead of opening it.
    fireEvent.keyDown(first, { key: "ArrowDown" });
    expect(document.activeElement).toBe(home);
    expect(first.getAttribute("aria-expanded")).toBe("false");
    fireEvent.keyDown(home, { key: "End" });
    expect((document.activeElement as HTMLElement).dataset.part).toBe("version-line");
  });
});

describe("the icon sidebar of a narrow window", () => {
  afterEach(() => delete (window as { matchMedia?: unknown }).matchMedia);

  it("shows only icons, keeps every control's name, and names the focused entry in a tooltip", async () => {
    windowWidth(true);
    shell.auto = (cmd) => (cmd === "desktop_state" ? state({ revision: 1, version: "0.2.0", support: true, balance: { text: "余额 ¥88.50", low: true } }) : undefined);
    store.start();
    frame();
    await act(flush);
    const sidebar = document.querySelector<HTMLElement>('[data-slot="sidebar"]')!;
    expect(sidebar.dataset.narrow).toBe("true");
    const names = [...sidebar.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") ?? b.textContent);
    expect(names).toEqual(["工作区菜单：个人工作区", "首页", "用量与日志", "可用模型", "Skills", "MCP", "提示词", "设置", "去网页充值", "刷新状态与余额", "联系客服", "Quorvantix 0.2.0"]);
    // The names are for assistive technology only: nothing but icons is drawn.
    for (const label of sidebar.querySelectorAll("nav button span:not([aria-hidden])")) expect(label.className).toContain("sr-only");
    expect(within(sidebar).queryByText("Quorvantix")).toBeNull();
    const usage = sidebar.querySelector<HTMLElement>('[data-page="usage"]')!;
    await act(async () => usage.focus());
    await act(flush);
    expect(document.querySelector('[data-slot="tooltip"]')?.textContent).toBe("用量与日志");
    // The balance, out of sight, is said by the wallet's tooltip, low mark and all.
    await act(async () => within(sidebar).getByRole("button", { name: "去网页充值" }).focus());
    await act(flush);
    expect(document.querySelector('[data-slot="tooltip"] [data-slot="balance"]')?.textContent).toBe("账户余额：余额 ¥88.50（偏低）");
  });
});
