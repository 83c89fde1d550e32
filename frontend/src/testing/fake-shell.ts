import type { CommandName, EventName, Ipc, UnlistenFn } from "../ipc";
import { CommandError } from "../ipc";
import type { DesktopState } from "../contracts";

export interface Call {
  command: CommandName;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (text: string) => void;
}

// A stand-in for the desktop shell: every command stays pending until the
// test answers it, unless `auto` answers it first.
export class FakeShell implements Ipc {
  calls: Call[] = [];
  handlers = new Map<EventName, Set<(p: unknown) => void>>();
  auto?: (command: CommandName, args: Record<string, unknown>) => unknown;

  invoke<T>(command: CommandName, args: Record<string, unknown> = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const call: Call = {
        command,
        args,
        resolve: resolve as (v: unknown) => void,
        reject: (text) => reject(new CommandError(text)),
      };
      this.calls.push(call);
      if (this.auto) {
        const v = this.auto(command, args);
        if (v !== undefined) resolve(v as T);
      }
    });
  }

  async listen<T>(event: EventName, handler: (payload: T) => void): Promise<UnlistenFn> {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler as (p: unknown) => void);
    this.handlers.set(event, set);
    return () => set.delete(handler as (p: unknown) => void);
  }

  emit(event: EventName, payload: unknown) {
    this.handlers.get(event)?.forEach((h) => h(payload));
  }

  actions(): string[] {
    return this.calls.filter((c) => c.command === "desktop_action").map((c) => String(c.args.action));
  }

  last(action?: string): Call {
    const list = action ? this.calls.filter((c) => c.args.action === action) : this.calls;
    const c = list[list.length - 1];
    if (!c) throw new Error("no call " + (action ?? ""));
    return c;
  }
}

export function state(patch: Partial<DesktopState> = {}): DesktopState {
  return {
    view: { screen: "home" },
    statuses: [
      { installed: true, configured: true, running: false, agent: "claude", name: "Claude Code", badge: "", state: "ok", button: "", action: "" },
      { installed: true, configured: false, running: false, agent: "codex", name: "Codex", badge: "还没接", state: "none", button: "", action: "" },
    ],
    walletEpoch: 1,
    authorized: true,
    engineReady: true,
    toolUpdates: { checking: false },
    ...patch,
  };
}

// Lets pending promise callbacks run.
export async function flush() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}
