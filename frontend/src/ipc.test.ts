import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandError, EVENT_NAME, invoke, listen } from "./ipc";

function installHandler(postMessage: (text: string) => Promise<unknown>) {
  window.webkit = { messageHandlers: { quorvantix: { postMessage } } };
}

function emit(name: string, payload: unknown) {
  window.dispatchEvent(new CustomEvent(EVENT_NAME, { detail: { name, payload } }));
}

afterEach(() => {
  delete window.webkit;
});

describe("invoke", () => {
  it("sends the command and its arguments as one JSON text", async () => {
    const post = vi.fn(async (_: string) => JSON.stringify({ ok: true, value: { revision: 3 } }));
    installHandler(post);
    await expect(invoke("desktop_action", { action: "refresh", confirm: false })).resolves.toEqual({ revision: 3 });
    expect(JSON.parse(post.mock.calls[0][0])).toEqual({ command: "desktop_action", args: { action: "refresh", confirm: false } });
  });

  it.each([
    ["an error reply", async () => JSON.stringify({ ok: false, error: "请选择 Claude Code 或 Codex" }), "请选择 Claude Code 或 Codex"],
    ["a rejected promise", async () => Promise.reject(new Error("操作没有完成，请检查助手状态后再试。")), "操作没有完成，请检查助手状态后再试。"],
    ["a rejection with a plain text", async () => Promise.reject("客户端服务不可用，请关闭后重新打开。"), "客户端服务不可用，请关闭后重新打开。"],
    ["an error reply without text", async () => JSON.stringify({ ok: false }), ""],
    ["a reply that is not JSON", async () => "garbage", ""],
    ["a reply of the wrong shape", async () => 42, ""],
  ])("turns %s into a CommandError with the shell's text", async (_label, post, text) => {
    installHandler(post as (t: string) => Promise<unknown>);
    const err = (await invoke("desktop_state").catch((e: unknown) => e)) as CommandError;
    expect(err).toBeInstanceOf(CommandError);
    expect(err.text).toBe(text);
  });

  it("accepts a reply already given as an object", async () => {
    installHandler(async () => ({ ok: true, value: { available: false } }));
    await expect(invoke("check_app_update")).resolves.toEqual({ available: false });
  });

  it("fails without a shell", async () => {
    await expect(invoke("desktop_state")).rejects.toBeInstanceOf(CommandError);
    await expect(listen("desktop_progress", () => {})).rejects.toBeInstanceOf(CommandError);
  });
});

describe("listen", () => {
  it("delivers only its own event, parsed, until unlistened", async () => {
    installHandler(async () => "{}");
    const got: unknown[] = [];
    const unlisten = await listen("desktop_progress", (p) => got.push(p));
    emit("desktop_progress", JSON.stringify({ revision: 1 }));
    emit("app-update-progress", JSON.stringify({ received: 1, total: null }));
    emit("desktop_progress", { revision: 2 });
    emit("desktop_progress", "not json");
    unlisten();
    unlisten();
    emit("desktop_progress", JSON.stringify({ revision: 3 }));
    expect(got).toEqual([{ revision: 1 }, { revision: 2 }]);
  });
});
