import type { ComponentType } from "react";
import { useFocusKeeper } from "../kit";
import { usePageShell } from "../shell/context";
import type { PageName } from "../shell/store";
import { HomePage } from "../home/HomePage";
import { SettingsPage } from "../settings/SettingsPage";
import { PromptsPage } from "../prompts/PromptsPage";
import { McpPage } from "../mcp/McpPage";
import { SkillsPage } from "../skills/SkillsPage";
import { ModelsScreen } from "../models/ModelsPage";
import { UsageScreen } from "../usage/UsagePage";
import { OperationDialog } from "../dialogs/OperationDialog";
import { ClientUpdateDialog } from "../dialogs/ClientUpdateDialog";
import { Sidebar } from "./Sidebar";
import { Header } from "./Header";
import { Banners, NoticeToast } from "./Banners";

// The screens of the page, by page name. A page appears here once it exists.
export const pages: Partial<Record<PageName, ComponentType>> = {
  home: HomePage,
  usage: UsageScreen,
  models: ModelsScreen,
  skills: SkillsPage,
  mcp: McpPage,
  prompts: PromptsPage,
  settings: SettingsPage,
};

// The window's frame: the sidebar, the main column with the header, the
// banners and the current page, and the dialogs and the toast above them.
export function Frame() {
  const { page, agent } = usePageShell();
  useFocusKeeper();
  const Page = pages[page];
  // The extension pages start afresh for each agent, so no draft of one
  // agent's form survives into the other's.
  const key = page === "skills" || page === "mcp" || page === "prompts" ? page + ":" + agent : page;
  return (
    <div data-slot="frame" data-page={page} className="flex h-full min-h-0 bg-surface-1 text-foreground">
      <Sidebar />
      {/* The last place the focus falls back to when its control goes away. */}
      <main data-focus-anchor tabIndex={-1} className="min-w-0 flex-1 overflow-y-auto outline-none">
        <div className="mx-auto flex max-w-[56rem] flex-col gap-4 px-6 py-6 max-[960px]:px-3 short:gap-3 short:py-4">
          <Header />
          <Banners />
          {Page ? <Page key={key} /> : null}
        </div>
      </main>
      <NoticeToast />
      <OperationDialog />
      <ClientUpdateDialog />
    </div>
  );
}
