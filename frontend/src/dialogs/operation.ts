// How the operation dialog reads the engine's view: when it opens, what it
// says, and which desktop action its main button sends.

import type { ActionName, View } from "../contracts";

const HIDDEN_SCREENS = new Set(["home", "working", "connecting"]);

// Open while a view is held that is a screen of its own, not busy, no action
// of the user's is pending, and it is not the very view the user closed, nor
// the error screen of a failure the page already shows beside its form.
export function operationOpen(view: View | undefined, working: boolean, dismissedView: string, pageFailure = ""): boolean {
  if (!view) return false;
  if (HIDDEN_SCREENS.has(view.screen) || view.busy === true || working) return false;
  if (pageFailure !== "" && view.screen === "error" && view.line === pageFailure) return false;
  return JSON.stringify(view) !== dismissedView;
}

const SAME: ReadonlySet<string> = new Set([
  "connect",
  "home",
  "open-web",
  "restore-confirm",
  "logout-confirm",
  "connect-confirm",
  "launch",
  "launch-gui",
  "install-suite",
]);

// The engine's view action as the desktop action the page sends.
export function mapViewAction(action: string | undefined): ActionName {
  const a = action ?? "";
  if (SAME.has(a)) return a as ActionName;
  switch (a) {
    case "launch-try":
      return "launch";
    case "fix-login":
    case "fix":
    case "retry":
    case "fix-stale":
      return "repair";
    case "install-cli":
    case "install-cli-run":
      return "install-suite";
    default:
      return "home";
  }
}

// The main button's label: the view's own text without its first "复制，".
export function mainButtonLabel(view: View): string {
  if (view.action === "restart") return "返回首页";
  const text = (view.button ?? "").replace("复制，", "");
  return text === "" ? "返回首页" : text;
}

export interface OperationContent {
  title: string;
  description: string;
  size: "sm" | "lg";
  doneBadge: boolean;
}

export function operationContent(view: View): OperationContent {
  switch (view.screen) {
    case "support":
      return { title: "联系客服", description: "把遇到的问题告诉我们，我们帮你一起解决。", size: "lg", doneBadge: false };
    case "confirm":
      return { title: "请确认", description: view.line ?? "", size: "sm", doneBadge: false };
    case "success":
    case "done":
      return { title: "准备好了", description: view.line ?? "", size: "sm", doneBadge: true };
    default:
      return { title: "还差一步", description: view.line ?? "", size: "sm", doneBadge: false };
  }
}

// What the main button sends: the mapped action, the view's agent, and a
// confirmation exactly on the confirm screen.
export function mainButtonRequest(view: View): { action: ActionName; agent?: "claude" | "codex"; confirm: boolean } {
  const agent = view.agent === "claude" || view.agent === "codex" ? view.agent : undefined;
  return { action: mapViewAction(view.action), agent, confirm: view.screen === "confirm" };
}
