import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { FakeShell, flush, state } from "../testing/fake-shell";
import { PageShellProvider } from "../shell/context";
import { PageShellStore } from "../shell/store";
import { initI18n } from "../i18n";
import { Frame } from "../frame/Frame";
import type { DesktopCatalogPayload, DesktopState } from "../contracts";
import { ModelsPage, type ModelsPageProps } from "./ModelsPage";

const catalog = (patch: Partial<DesktopCatalogPayload> = {}): DesktopCatalogPayload => ({
  enabled: true,
  version: 1,
  agent: "claude",
  tier: "balanced",
  default_model: "sonnet",
  models: [
    { id: "sonnet", display_name: "Sonnet", vendor: "Anthropic" },
    { id: "gpt-5", display_name: "GPT-5", vendor: "OpenAI" },
  ],
  ...patch,
});

describe("models page through the page shell", () => {
  let shell: FakeShell;
  let store: PageShellStore;
  beforeEach(async () => {
    initI18n();
    shell = new FakeShell();
    store = new PageShellStore(shell, { focusTarget: new EventTarget() as unknown as Window });
    shell.auto = (cmd) => (cmd === "desktop_state" ? state({ revision: 1, catalogs: { claude: catalog() } }) : undefined);
    render(
      <PageShellProvider store={store}>
        <Frame />
      </PageShellProvider>,
    );
    await act(flush);
    shell.auto = undefined;
  });
  afterEach(() => store.stop());

  const loads = () => shell.calls.filter((c) => c.args.action === "catalog-load").map((c) => c.args.agent);
  const answer = async (reply: DesktopState) => act(async () => {
    shell.last("catalog-load").resolve(reply);
    await flush();
  });

  it("loads once per visit and again for another account, not for every state", async () => {
    act(() => store.goToPage("models"));
    await answer(state({ revision: 2, catalogs: { claude: catalog() } }));
    await act(async () => shell.emit("desktop_progress", state({ revision: 3, catalogs: { claude: catalog() } })));
    expect(loads()).toEqual(["claude"]);
    await act(async () => shell.emit("desktop_progress", state({ revision: 4, accountLabel: "other", catalogs: { claude: catalog() } })));
    expect(loads()).toEqual(["claude", "claude"]);
    await answer(state({ revision: 5, accountLabel: "other" }));
    act(() => store.goToPage("home"));
    act(() => store.goToPage("models"));
    expect(loads()).toEqual(["claude", "claude", "claude"]);
  });

  it("the header's switch to an unconnected Codex shows the connect card and loads Codex once", async () => {
    act(() => store.goToPage("models"));
    await answer(state({ revision: 2, catalogs: { claude: catalog() } }));
    fireEvent.click(within(screen.getByRole("group", { name: "选择助手" })).getByRole("button", { name: /Codex/ }));
    await act(flush);
    expect(screen.getByText("先接上 Codex，即可查看已授权的模型清单")).toBeTruthy();
    expect(loads()).toEqual(["claude", "codex"]);
  });

  it("two quick refreshes: only the second answer is taken and syncing ends with it", async () => {
    act(() => store.goToPage("models"));
    await answer(state({ revision: 2, catalogs: { claude: catalog() } }));
    void store.pageLoader("models", "claude");
    void store.pageLoader("models", "claude");
    await act(flush);
    const [first, second] = shell.calls.filter((c) => c.args.action === "catalog-load").slice(-2);
    // The first answer is newer by revision, yet it belongs to a superseded load.
    await act(async () => {
      first.resolve(state({ revision: 9, catalogs: { claude: catalog({ tier: "stable" }) } }));
      await flush();
    });
    expect(screen.getByRole("button", { name: "正在同步" })).toBeTruthy();
    expect(screen.queryByText("优选线路")).toBeNull();
    await act(async () => {
      second.resolve(state({ revision: 3, catalogs: { claude: catalog({ tier: "economy" }) } }));
      await flush();
    });
    expect(screen.getByText("省钱线路")).toBeTruthy();
    expect(screen.getByRole("button", { name: "刷新清单" })).toBeTruthy();
  });

  it("a model card sends only the model; the way back sends native; a failure shows its text", async () => {
    act(() => store.goToPage("models"));
    await answer(state({ revision: 2, catalogs: { claude: catalog({ claude_mode: "cn", active_model: "kimi" }) } }));
    const gpt = document.querySelector('[data-model="gpt-5"]') as HTMLElement;
    fireEvent.click(within(gpt).getByRole("button", { name: "设为默认 · GPT-5" }));
    expect(shell.last("select-model").args).toEqual({ action: "select-model", agent: "claude", confirm: false, model: "gpt-5" });
    await act(async () => {
      shell.last("select-model").reject("该模型在当前线路不可用，请刷新模型清单后再试");
      await flush();
    });
    expect(document.querySelector('[data-banner="error"]')?.textContent).toBe("该模型在当前线路不可用，请刷新模型清单后再试");
    fireEvent.click(screen.getByRole("button", { name: "切回原版 Claude 三档" }));
    expect(shell.last("select-model").args).toEqual({ action: "select-model", agent: "claude", confirm: false, model: "", mode: "native" });
  });
});

describe("models page on its own", () => {
  const props = (patch: Partial<ModelsPageProps> = {}): ModelsPageProps => ({
    agent: "claude",
    catalog: catalog(),
    connected: true,
    loading: false,
    busy: false,
    onRefresh: vi.fn(),
    onGoHome: vi.fn(),
    onOpenPricing: vi.fn(),
    onSelectModel: vi.fn(),
    ...patch,
  });
  const banner = () => document.querySelector('[data-slot="models-page"] [data-slot="banner"]');

  it.each([
    { name: "the line's default when no preference is saved", agent: "claude" as const, patch: {}, title: "当前默认主模型：sonnet", back: false },
    { name: "Claude Code in the domestic mode", agent: "claude" as const, patch: { claude_mode: "cn", active_model: "gpt-5" }, title: "当前默认主模型：gpt-5（国产省钱模式）", back: true },
    { name: "Codex whatever the mode says", agent: "codex" as const, patch: { claude_mode: "cn", active_model: "gpt-5" }, title: "当前默认主模型：gpt-5", back: false },
  ])("banner: $name", ({ agent, patch, title, back }) => {
    render(<ModelsPage {...props({ agent, catalog: catalog(patch) })} />);
    expect(banner()?.querySelector('[data-slot="banner-title"]')?.textContent ?? banner()?.textContent).toContain(title);
    expect(banner()!.textContent!.includes("（国产省钱模式）")).toBe(back);
    expect(screen.queryAllByRole("button", { name: "切回原版 Claude 三档" })).toHaveLength(back ? 1 : 0);
    const chosen = title.replace(/^当前默认主模型：/, "").replace("（国产省钱模式）", "");
    const card = document.querySelector(`[data-model="${chosen}"]`)!;
    expect(within(card as HTMLElement).getByText("默认")).toBeTruthy();
    expect(within(card as HTMLElement).queryByRole("button", { name: /^设为默认/ })).toBeNull();
  });

  it.each([
    { name: "loading", patch: { loading: true }, heading: "正在获取可用模型……" },
    { name: "loaded", patch: {}, heading: "暂时没有展示的模型清单" },
  ])("an empty list while $name", ({ patch, heading }) => {
    render(<ModelsPage {...props({ catalog: catalog({ models: [], default_model: "" }), ...patch })} />);
    expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
    expect(banner()).toBeNull();
    expect(screen.getAllByText(/个可用模型|家厂商/).map((b) => b.textContent)).toEqual(["共 0 个可用模型"]);
  });

  it("busy or loading locks every switch but not the pricing page", () => {
    render(<ModelsPage {...props({ busy: true, catalog: catalog({ claude_mode: "cn" }) })} />);
    const disabled = screen.getAllByRole("button").filter((b) => (b as HTMLButtonElement).disabled).map((b) => b.textContent);
    expect(disabled).toEqual(["切回原版 Claude 三档", "设为默认"]);
  });
});
