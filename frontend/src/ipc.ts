// The page's only channel to the desktop shell.
//
// Bridge contract (the shell implements the other side in its WebKit host):
//
//   Commands. The shell registers one script message handler *with reply*
//   named "quorvantix". The page calls
//       window.webkit.messageHandlers.quorvantix.postMessage(text)
//   where text is the JSON text of {"command": <name>, "args": <object>}.
//   The returned promise resolves with a JSON text (a JS string):
//       {"ok": true,  "value": <result>}         on success
//       {"ok": false, "error": "<Chinese text>"} on failure
//   A rejected promise also counts as a failure; its message is the error text.
//   Commands: desktop_state, desktop_action, check_app_update,
//   apply_app_update, cancel_app_update.
//
//   Events. The shell delivers an event by running, in the page's main world
//   (webkit_web_view_call_async_javascript_function with the arguments
//   `name` and `payload`, never by splicing JSON into script text):
//       window.dispatchEvent(new CustomEvent("quorvantix:event",
//           { detail: { name: name, payload: payload } }))
//   where payload is the JSON text of the event's value. Events:
//   desktop_progress (a whole state object) and app-update-progress
//   ({received, total}).
//
// Nothing else in the page talks to the shell; the security policy forbids
// every network request, so there is no other way out anyway.

export const HANDLER_NAME = "quorvantix";
export const EVENT_NAME = "quorvantix:event";

export type CommandName =
  | "desktop_state"
  | "desktop_action"
  | "check_app_update"
  | "apply_app_update"
  | "cancel_app_update";

export type EventName = "desktop_progress" | "app-update-progress";

export type UnlistenFn = () => void;

// The error a failed command carries: the shell's text, or empty when it gave none.
export class CommandError extends Error {
  constructor(readonly text: string) {
    super(text);
    this.name = "CommandError";
  }
}

// The two operations the page shell needs; tests hand the store their own.
export interface Ipc {
  invoke<T = unknown>(command: CommandName, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: EventName, handler: (payload: T) => void): Promise<UnlistenFn>;
}

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
  }
}

const NO_SHELL = "客户端服务不可用，请关闭后重新打开。";

function handler(): ReplyHandler | undefined {
  return window.webkit?.messageHandlers?.[HANDLER_NAME];
}

function textOf(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) {
    const m = (reason as { message: unknown }).message;
    if (typeof m === "string") return m;
  }
  return "";
}

function parseMaybe(value: unknown): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value);
  } catch {
    return undefined;
  }
}

export async function invoke<T = unknown>(command: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  if (!h) throw new CommandError(NO_SHELL);
  let raw: unknown;
  try {
    raw = await h.postMessage(JSON.stringify({ command, args }));
  } catch (reason) {
    throw new CommandError(textOf(reason));
  }
  const reply = parseMaybe(raw) as { ok?: unknown; value?: unknown; error?: unknown } | undefined;
  if (!reply || typeof reply !== "object") throw new CommandError("");
  if (reply.ok === true) return reply.value as T;
  throw new CommandError(typeof reply.error === "string" ? reply.error : "");
}

export async function listen<T = unknown>(event: EventName, callback: (payload: T) => void): Promise<UnlistenFn> {
  if (!handler()) throw new CommandError(NO_SHELL);
  const onEvent = (e: Event) => {
    const detail = (e as CustomEvent<{ name?: unknown; payload?: unknown }>).detail;
    if (!detail || detail.name !== event) return;
    const payload = parseMaybe(detail.payload);
    if (payload === undefined) return;
    callback(payload as T);
  };
  window.addEventListener(EVENT_NAME, onEvent);
  let live = true;
  return () => {
    if (!live) return;
    live = false;
    window.removeEventListener(EVENT_NAME, onEvent);
  };
}

export const shellIpc: Ipc = { invoke, listen };
