// A stand-in for the desktop shell's window commands, injected into the page
// before it loads. It answers the page's messages the way the shell does: a
// revision counter on every state it pushes, per-action replies or failures,
// pickers that can be cancelled, and the two events. Tests steer it through
// window.__standIn.
(() => {
  const initial = {
    view: { screen: "home" },
    statuses: [
      { installed: true, configured: true, running: false, agent: "claude", name: "Claude Code", badge: "", state: "ok", button: "", action: "" },
      { installed: false, configured: false, running: false, agent: "codex", name: "Codex", badge: "还没接", state: "none", button: "", action: "" },
    ],
    walletEpoch: 1,
    version: "0.2.0-beta.14",
    authorized: true,
    support: true,
    toolUpdates: { checking: false },
    engineReady: true,
  };
  const agents = new Set(["claude", "codex"]);
  const s = {
    revision: 1,
    state: { ...initial, revision: 1 },
    calls: [],
    failures: {},
    pickerCancels: true,
    update: { available: false },
  };

  function emit(name, payload) {
    window.dispatchEvent(new CustomEvent("quorvantix:event", { detail: { name, payload: JSON.stringify(payload) } }));
  }

  function push(patch) {
    s.revision += 1;
    s.state = { ...s.state, ...(patch || {}), revision: s.revision, engineReady: true };
    emit("desktop_progress", s.state);
    return s.state;
  }

  function action(args) {
    if (args.agent !== undefined && !agents.has(args.agent)) throw "请选择 Claude Code 或 Codex";
    if (typeof args.confirm !== "boolean") throw "invalid args `confirm` for command `desktop_action`";
    if (s.failures[args.action] !== undefined) throw s.failures[args.action];
    if ((args.action === "pick-work-dir" || args.action === "skill-import-zip") && s.pickerCancels) return s.state;
    if (args.action.startsWith("copy-")) return s.state;
    return push();
  }

  async function handle(command, args) {
    switch (command) {
      case "desktop_state":
        return s.state;
      case "desktop_action":
        return action(args);
      case "check_app_update":
        return s.update;
      case "apply_app_update":
        if (args.confirm !== true) throw "请先确认更新Quorvantix";
        emit("app-update-progress", { received: 5767168, total: null });
        throw "更新已取消，当前版本已保留";
      case "cancel_app_update":
        return null;
      default:
        throw "command " + command + " not found";
    }
  }

  window.__standIn = {
    get calls() {
      return s.calls;
    },
    get state() {
      return s.state;
    },
    push,
    emit,
    fail(actionName, text) {
      s.failures[actionName] = text;
    },
    set pickerCancels(v) {
      s.pickerCancels = v;
    },
  };

  window.webkit = {
    messageHandlers: {
      quorvantix: {
        postMessage(text) {
          const { command, args } = JSON.parse(text);
          s.calls.push({ command, args });
          return handle(command, args || {}).then(
            (value) => JSON.stringify({ ok: true, value: value === undefined ? null : value }),
            (error) => JSON.stringify({ ok: false, error: String(error) }),
          );
        },
      },
    },
  };
})();
