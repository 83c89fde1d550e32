import type { ComponentType } from "react";
import { usePageShell } from "../shell/context";
import type { PageName } from "../shell/store";

// The screens of the page, by page name. A page appears here once it exists.
export const pages: Partial<Record<PageName, ComponentType>> = {};

// The window's frame: the page background and the current page.
export function Frame() {
  const { page } = usePageShell();
  const Page = pages[page];
  return (
    <div data-slot="frame" data-page={page} className="flex h-full min-h-0 flex-col bg-surface-1 text-foreground">
      {Page ? <Page /> : null}
    </div>
  );
}
