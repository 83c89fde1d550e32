import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import type { DesktopState, View } from "../contracts";
import { FakeShell, flush, state } from "../testing/fake-shell";
import { PageShellProvider } from "../shell/context";
import { PageShellStore, UPDATE_CANCELLED } from "../shell/store";
import { mainButtonLabel, mainButtonRequest, mapViewAction, operationOpen } from "./operation";
import { OperationDialog } from "./OperationDialog";

describe("view action mapping", () => {
  it.each([
    ["connect", "connect"],
    ["home", "home"],
    ["open-web", "open-web"],
    ["restore-confirm", "restore-confirm"],
    ["logout-confirm", "logout-confirm"],
    ["connect-confirm", "connect-confirm"],
    ["launch", "launch"],
    ["launch-gui", "launch-gui"],
    ["install-suite", "install-suite"],
    ["launch-try", "launch"],
    ["fix-login", "repair"],
    ["fix", "repair"],
    ["retry", "repair"],
    ["fix-stale", "repair"],
    ["install-cli", "install-suite"],
    ["install-cli-run", "install-suite"],
    ["restart", "home"],
    ["", "home"],
    [undefined, "home"],
    ["rm -rf", "home"],
  ])("%s sends %s", (from, to) => expect(mapViewAction(from)).toBe(to));

  it.each([
    { view: { screen: "error", agent: "claude", action: "retry", button: "再试一次" }, req: { action: "repair", agent: "claude", confirm: false }, label: "再试一次" },
    { view: { screen: "confirm", action: "restore-confirm", button: "全部恢复" }, req: { action: "restore-confirm", agent: undefined, confirm: true }, label: "全部恢复" },
    { view: { screen: "confirm", agent: "claude", action: "connect-confirm", button: "确认换账户" }, req: { action: "connect-confirm", agent: "claude", confirm: true }, label: "确认换账户" },
    { view: { screen: "success", agent: "codex", action: "launch-try", button: "复制，打开 Codex" }, req: { action: "launch", agent: "codex", confirm: false }, label: "打开 Codex" },
    { view: { screen: "success", agent: "codex", action: "restart", button: "帮我关掉再打开" }, req: { action: "home", agent: "codex", confirm: false }, label: "返回首页" },
    { view: { screen: "notice", agent: "other", action: "home", button: "复制，" }, req: { action: "home", agent: undefined, confirm: false }, label: "返回首页" },
  ])("$view.screen/$view.action", ({ view, req, label }) => {
    expect(mainButtonRequest(view as View)).toEqual(req);
    expect(mainButtonLabel(view as View)).toBe(label);
  });
});

describe("open rule", () => {
  const v: View = { screen: "error", line: "x" };
  it.each([
    { name: "an error view", view: v, working: false, dismissed: "", open: true },
    { name: "no view", view: undefined, working: false, dismissed: "", open: false },
    { name: "home", view: { screen: "home" }, working: false, dismissed: "", open: false },
    { name: "working", view: { screen: "working" }, working: false, dismissed: "", open: false },
    { name: "connecting", view: { screen: "connecting" }, working: false, dismissed: "", open: false },
    { name: "busy", view: { ...v, busy: true }, working: false, dismissed: "", open: false },
    { name: "page working", view: v, working: true, dismissed: "", open: false },
    { name: "the dismissed view again", view: { ...v }, working: false, dismissed: JSON.stringify(v), open: false },
    { name: "a view differing in one field", view: { ...v, note: "n" }, working: false, dismissed: JSON.stringify(v), open: true },
  ])("$name", ({ view, working, dismissed, open }) => expect(operationOpen(view as View | undefined, working, dismissed)).toBe(open));
});

let shell: FakeShell;
let store: PageShellStore;

beforeEach(() => {
  localStorage.clear();
  shell = new FakeShell();
  store = new PageShellStore(shell, { focusTarget: new EventTarget() as unknown as Window });
});
afterEach(() => store.stop());

async function withState(s: DesktopState) {
  shell.auto = (cmd) => (cmd === "desktop_state" ? s : undefined);
  render(
    <PageShellProvider store={store}>
      <OperationDialog />
    </PageShellProvider>,
  );
  await act(flush);
  shell.auto = undefined;
}

// The dialog may still be leaving on its exit animation; its state says whether it is open.
const dialogState = () => document.querySelector('[data-testid="operation-dialog"]')?.getAttribute("data-state") ?? "gone";

describe("operation dialog", () => {
  it("a confirm screen for restore: destructive main button, 先不, and a confirmed request", async () => {
    await withState(state({ revision: 1, view: { screen: "confirm", line: "确定恢复？", action: "restore-confirm", button: "全部恢复" } }));
    expect(screen.getByRole("heading", { name: "请确认" })).toBeTruthy();
    const main = screen.getByRole("button", { name: "全部恢复" });
    expect(main.getAttribute("data-variant")).toBe("destructive");
    fireEvent.click(main);
    expect(shell.last().args).toEqual({ action: "restore-confirm", confirm: true });
  });

  it("a link's move to another account: both accounts named, 先不 declines, the main button confirms", async () => {
    const view = {
      screen: "confirm",
      agent: "claude",
      line: "这个链接要把 Claude Code 换到账户「乙」上，它现在接的是账户「甲」。",
      action: "connect-confirm",
      button: "确认换账户",
      second: "先不",
      secondAction: "home",
      note: "如果不是你自己在网页上点的接上，请选「先不」，现在的连接不会变。",
    };
    await withState(state({ revision: 1, view }));
    expect(screen.getByRole("heading", { name: "请确认" })).toBeTruthy();
    expect(screen.getByText(view.line)).toBeTruthy();
    expect(screen.getByText(view.note)).toBeTruthy();
    const main = screen.getByRole("button", { name: "确认换账户" });
    expect(main.getAttribute("data-variant")).toBe("primary");
    fireEvent.click(main);
    expect(shell.last().args).toEqual({ action: "connect-confirm", agent: "claude", confirm: true });
    shell.last().resolve(state({ revision: 2, view }));
    await act(flush);
    fireEvent.click(screen.getByRole("button", { name: "先不" }));
    expect(shell.last().args).toEqual({ action: "home", confirm: false });
  });

  it("dismissing sends home and keeps the same view closed until it changes", async () => {
    const view = { screen: "error", agent: "claude", line: "连不上", action: "retry", button: "重试" };
    await withState(state({ revision: 1, view }));
    expect(screen.getByRole("heading", { name: "还差一步" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(shell.last().args).toEqual({ action: "home", confirm: false });
    await act(async () => shell.emit("desktop_progress", state({ revision: 2, view: { ...view } })));
    expect(dialogState()).not.toBe("open");
    await act(async () => shell.emit("desktop_progress", state({ revision: 3, view: { ...view, line: "还是连不上" } })));
    expect(dialogState()).toBe("open");
  });

  it("the support screen lists each contact row only when present", async () => {
    await withState(state({ revision: 1, view: { screen: "support" }, qq: "12345", report: "诊断" }));
    expect(screen.getByRole("heading", { name: "联系客服" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "复制 QQ 号" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "复制邮箱" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "复制问题报告" }));
    shell.last("copy-report").resolve(state({ revision: 2, view: { screen: "support" }, qq: "12345", report: "诊断" }));
    await act(flush);
    expect(screen.getByRole("status").textContent).toBe("问题报告已复制");
    expect(screen.getAllByRole("button", { name: "返回首页" })).toHaveLength(1);
  });
});

describe("client update install and close", () => {
  async function offered() {
    shell.auto = (cmd) => (cmd === "desktop_state" ? state({ revision: 1 }) : cmd === "check_app_update" ? { available: true, version: "0.3.0", notes: null } : undefined);
    store.start();
    await flush();
    await store.checkClientUpdate();
    shell.auto = undefined;
  }

  it.each([
    { name: "the shell's cancellation stays silent", text: UPDATE_CANCELLED, error: "" },
    { name: "another text mentioning 已取消 is shown", text: "签名已取消信任，更新失败", error: "签名已取消信任，更新失败" },
    { name: "a failure without text gets the fallback", text: "", error: "更新未完成，当前版本已保留。" },
  ])("$name", async ({ text, error }) => {
    await offered();
    const install = store.installUpdate();
    shell.calls.find((c) => c.command === "apply_app_update")!.reject(text);
    await install;
    expect(store.getSnapshot().error).toBe(error);
    expect(store.getSnapshot().updating).toBe(false);
  });

  it("closing during an update keeps the page busy until the update command settles", async () => {
    await offered();
    const install = store.installUpdate();
    expect(shell.calls.find((c) => c.command === "apply_app_update")!.args).toEqual({ version: "0.3.0", confirm: true });
    store.closeUpdateDialog();
    expect(store.getSnapshot().updateDialog).toBeUndefined();
    expect(shell.calls.some((c) => c.command === "cancel_app_update")).toBe(true);
    expect(store.getSnapshot()).toMatchObject({ updating: true, busy: true });
    // Nothing starts while the install may still be running.
    await store.act("launch", "claude");
    expect(shell.actions()).not.toContain("launch");
    shell.calls.find((c) => c.command === "apply_app_update")!.reject(UPDATE_CANCELLED);
    await install;
    expect(store.getSnapshot()).toMatchObject({ updating: false, busy: false, error: "" });
  });
});
