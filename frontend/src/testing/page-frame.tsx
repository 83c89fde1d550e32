import { act, render } from "@testing-library/react";
import type { AppUpdateCheck, DesktopState } from "../contracts";
import { initI18n } from "../i18n";
import { PageShellProvider } from "../shell/context";
import { PageShellStore, type PageName } from "../shell/store";
import { Frame, loadPages } from "../frame/Frame";
import { STORAGE_KEYS } from "../storage";
import { FakeShell, flush, state } from "./fake-shell";

// The whole frame on one page, against a fake shell. Actions named in
// `answers` are answered at once; every other stays pending until `answer`.
export async function openPage(page: PageName, patch: Partial<DesktopState> = {}) {
  initI18n();
  localStorage.clear();
  // The start-up update checks count as done at this start: they fire on the
  // wall clock a few seconds in, and a test on a slow machine would otherwise
  // see their requests among its own. The store's own tests cover them.
  localStorage.setItem(STORAGE_KEYS.toolUpdateCheck, String(Date.now()));
  localStorage.setItem(STORAGE_KEYS.clientUpdateCheck, String(Date.now()));
  // The pages other than home are loaded on demand; a test opens its page at once.
  await loadPages();
  const shell = new FakeShell();
  let held = state({ revision: 1, version: "0.2.0-beta.14", ...patch });
  // The list reads answer with the held state unless a test says otherwise.
  const answers: Record<string, ((args: Record<string, unknown>) => DesktopState | undefined) | undefined> = {
    "prompts-list": () => held,
    "mcp-list": () => held,
    "skills-list": () => held,
    "skills-catalog-load": () => held,
  };
  // What the client update check answers; unset leaves it pending.
  const commands: { update?: AppUpdateCheck } = {};
  shell.auto = (command, args) => {
    if (command === "desktop_state") return held;
    if (command === "check_app_update") return commands.update;
    if (command !== "desktop_action") return undefined;
    const reply = answers[String(args.action)]?.(args);
    if (reply !== undefined) (shell.calls[shell.calls.length - 1] as { done?: boolean }).done = true;
    return reply;
  };
  const store = new PageShellStore(shell, { focusTarget: new EventTarget() as unknown as Window });
  const view = render(
    <PageShellProvider store={store}>
      <Frame />
    </PageShellProvider>,
  );
  await act(flush);
  await act(async () => store.goToPage(page));
  await act(flush);
  // Pushes a newer state, as the shell does after every engine line.
  const push = async (next: Partial<DesktopState>) => {
    held = { ...held, ...next, revision: (held.revision ?? 0) + 1 };
    await act(async () => shell.emit("desktop_progress", held));
  };
  // Answers the oldest pending call of an action.
  const answer = async (action: string, outcome: { state?: Partial<DesktopState>; error?: string } = {}) => {
    const call = shell.calls.find((c) => c.args.action === action && !(c as { done?: boolean }).done) as
      | (ReturnType<FakeShell["last"]> & { done?: boolean })
      | undefined;
    if (!call) throw new Error("no pending " + action);
    call.done = true;
    if (outcome.error !== undefined) call.reject(outcome.error);
    else {
      held = { ...held, ...(outcome.state ?? {}), revision: (held.revision ?? 0) + 1 };
      call.resolve(held);
    }
    await act(flush);
  };
  return { shell, store, view, push, answer, answers, commands, sent: (action: string) => shell.calls.filter((c) => c.args.action === action).map((c) => c.args) };
}
