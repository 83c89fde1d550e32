import { useEffect, useState, type ComponentType } from "react";
import { useDesktopKeys, useFocusKeeper } from "../kit";
import { usePageShell } from "../shell/context";
import type { PageName } from "../shell/store";
import { HomePage } from "../home/HomePage";
import { OperationDialog } from "../dialogs/OperationDialog";
import { ClientUpdateDialog } from "../dialogs/ClientUpdateDialog";
import { Sidebar } from "./Sidebar";
import { Header } from "./Header";
import { Banners, BusyBanner, NoticeToast } from "./Banners";

// The pages the window does not show at start are separate files: the start
// parses and runs only what the home page needs, and the rest is loaded once
// the home page is on screen, or when a page is opened before that.
const loaders: Partial<Record<PageName, () => Promise<ComponentType>>> = {
  usage: () => import("../usage/UsagePage").then((m) => m.UsageScreen),
  models: () => import("../models/ModelsPage").then((m) => m.ModelsScreen),
  skills: () => import("../skills/SkillsPage").then((m) => m.SkillsPage),
  mcp: () => import("../mcp/McpPage").then((m) => m.McpPage),
  prompts: () => import("../prompts/PromptsPage").then((m) => m.PromptsPage),
  settings: () => import("../settings/SettingsPage").then((m) => m.SettingsPage),
};
const loaded: Partial<Record<PageName, ComponentType>> = { home: HomePage };
const loading: Partial<Record<PageName, Promise<ComponentType | undefined>>> = {};

function loadPage(name: PageName): Promise<ComponentType | undefined> {
  if (loaded[name]) return Promise.resolve(loaded[name]);
  const load = loaders[name];
  if (!load) return Promise.resolve(undefined);
  loading[name] ??= load().then(
    (page) => (loaded[name] = page),
    // A file that failed to load is tried again the next time.
    () => (delete loading[name], undefined),
  );
  return loading[name];
}

// The names of the pages that exist.
export const pageNames = Object.keys({ home: true, ...loaders }) as PageName[];

// Loads every page that is not part of the start, so opening one later shows
// it at once. Resolves when all are loaded.
export function loadPages(): Promise<unknown> {
  return Promise.all(pageNames.map(loadPage));
}

// One page: at once when its file is loaded, else nothing until it is.
function PageView({ name }: { name: PageName }) {
  const Page = loaded[name];
  const [, loadedNow] = useState(0);
  useEffect(() => {
    if (Page) return;
    let live = true;
    void loadPage(name).then((p) => p && live && loadedNow((n) => n + 1));
    return () => {
      live = false;
    };
  }, [Page, name]);
  return Page ? <Page /> : null;
}

// The window's frame: the sidebar, the main column with the header, the
// banners and the current page, and the dialogs and the toast above them.
export function Frame() {
  const { page, agent } = usePageShell();
  useFocusKeeper();
  useDesktopKeys();
  useEffect(() => {
    // Once the first frame is drawn, the other pages load in the background.
    let t: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => (t = setTimeout(() => void loadPages(), 0)));
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(t);
    };
  }, []);
  // The extension pages start afresh for each agent, so no draft of one
  // agent's form survives into the other's.
  const key = page === "skills" || page === "mcp" || page === "prompts" ? page + ":" + agent : page;
  return (
    <div data-slot="frame" data-page={page} className="flex h-full min-h-0 bg-surface-1 text-foreground">
      <Sidebar />
      {/* The last place the focus falls back to when its control goes away. */}
      <main data-focus-anchor tabIndex={-1} className="min-w-0 flex-1 overflow-y-auto outline-none">
        <div className="mx-auto flex max-w-[56rem] flex-col gap-4 px-6 py-6 max-[960px]:px-3 short:gap-3 short:py-4">
          <BusyBanner />
          <NoticeToast />
          <Header />
          <Banners />
          <PageView key={key} name={page} />
        </div>
      </main>
      <OperationDialog />
      <ClientUpdateDialog />
    </div>
  );
}
