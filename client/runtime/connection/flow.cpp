#include "runtime/connection/flow.h"

#include <mutex>

#include "base/files.h"
#include "core/core.h"
#include "runtime/app/app.h"
#include "runtime/connection/claude_json.h"
#include "runtime/platform/platform.h"
#include "runtime/service/model_prefs.h"
#include "runtime/service/service_errors.h"
#include "runtime/service/settings.h"

namespace qv::runtime {

namespace {

std::string otherAgent(const std::string& agent) { return agent == "codex" ? "claude" : "codex"; }

const char* kindWords(const std::string& kind) {
  if (kind == "expired") return "连接过期了";
  if (kind == "network") return "连不上";
  if (kind == "cli") return "没装上";
  if (kind == "disk") return "磁盘空间不足";
  return "没接好";
}

class NoHttp : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest&, std::stop_token) override {
    return fail("no network client");
  }
};

}  // namespace

HttpClient& serviceHttp(const Env& env) {
  static NoHttp none;
  return env.HTTP ? *env.HTTP : none;
}

std::string failureKind(const Error& err) {
  if (lacksSpace(err)) return "disk";
  if (err.is(errExpired)) return "expired";
  if (err.is(errNetwork)) return "network";
  if (err.is(errCLI)) return "cli";
  return "other";
}

View connecting(const std::string& agent, int step) {
  View v = views::working();
  v.screen = "connecting";
  v.agent = agent;
  v.name = agentName(agent);
  v.line = "正在帮你接上 " + v.name + "……";
  v.busy = true;
  v.data = {{"step", std::to_string(step)}};
  return v;
}

View successView(const std::string& agent, bool running) {
  View v = views::success();
  const std::string name = agentName(agent);
  const std::string other = otherAgent(agent);
  v.agent = agent;
  v.name = name;
  v.second = "再配 " + agentName(other);
  v.second2 = "connect";
  v.data = {{"other", other}};
  if (running) {
    v.line = name + " 还开着，要用新的连接得先关掉它。";
    v.button = "帮我关掉再打开";
    v.action = "restart";
    v.note = "如果你在别的软件里用着 " + name + "，那里的对话会断开，软件本身不会关。";
  } else {
    v.line = "先试一句：复制下面这句话，在 " + name + " 里发出去。";
    v.button = "复制，打开 " + name;
    v.action = "launch-try";
    v.note = "会弹出一个新窗口，粘贴进去发出就行。";
    v.data["try"] = embeddedSettings().tryFirstPrompt;
  }
  return v;
}

View errorView(const std::string& kind, const std::string& agent) {
  View v;
  v.screen = "error";
  v.agent = agent;
  v.name = agentName(agent);
  v.data = {{"kind", kind}};
  if (kind == "cli") {
    v.screen = "cli-missing";
    v.line = "没能自动装上。重新打开Quorvantix，再试一次。";
    v.button = "再试一次";
    v.action = "install-cli";
  } else if (kind == "reauth") {
    v.line = "需要打开网页，再点一次接上。";
    v.button = "回网页继续";
    v.action = "open-web";
  } else if (kind == "expired") {
    v.line = "这个连接过期了，需要重新接一次。";
    v.button = "重新接上";
    v.action = "connect";
  } else if (kind == "network") {
    v.line = "现在连不上，可能是网络不太好。";
    v.button = "再试一次";
    v.action = "retry";
  } else if (kind == "network-again") {
    v.line = "还是连不上。换个网络，或过会儿再试一次。";
    v.button = "再试一次";
    v.action = "retry";
  } else if (kind == "disk") {
    // Trying again helps only once there is room: the line says what to do.
    v.line = core::kDiskFullMessage;
    v.button = "再试一次";
    v.action = "retry";
  } else if (kind == "conflict") {
    v.line = v.name + " 里还登着另一个账号，挡住了我们的连接。";
    v.button = "一键修好";
    v.action = "fix-login";
  } else {
    v.line = "这次没接好，不是你的问题。";
    v.button = "再试一次";
    v.action = "retry";
  }
  return v;
}

// ---------------------------------------------------------------------------
// The flow

void App::connect(const std::string& agent, const std::string& ticket) {
  account.setView(connecting(agent, 1));
  connection.setSession({});
  auto key = claim(ticket);
  if (!key) {
    failConnection(agent, key.error(), kClaimFailed, ticket);
    return;
  }
  connection.setSession(Session{agent, ticket, *key});
  progress(ticket, 1, "running", "");
  progress(ticket, 2, "running", "");
  finish(agent);
}

void App::connectFromAuth(const std::string& agent) {
  auto ticket = issueClientTicket(agent);
  if (!ticket) {
    if (ticket.error().is(errExpired)) {
      clearClientAuth();
      account.setView(errorView("reauth", agent));
      return;
    }
    failConnection(agent, ticket.error(), kClaimFailed, "");
    return;
  }
  {
    std::lock_guard l(connection.mu);
    connection.retries.clear();
    connection.current = {};
  }
  connect(agent, *ticket);
}

void App::finish(const std::string& agent) {
  Session attempt = connection.session();
  const std::string& ticket = attempt.ticket;
  const std::string& key = attempt.secret;
  account.setView(connecting(agent, 1));

  auto found = [&] { return env.FindCLI && env.FindCLI(agent); };
  std::string tool;
  if (found()) {
    tool = "present";
  } else {
    Status waited = waitForCLIInstall(agent);
    Status installed = ok();
    if (waited && !found()) installed = installDesktopComponent(agent, "cli");
    if (!waited || !installed) {
      // The website waits on this attempt's progress: it hears of the
      // failure as of every other one after the claim.
      progress(ticket, -1, "failed", kCLIInstallFailed);
      account.setView(
          desktopInstallFailure(agent, "cli", !waited ? waited.error() : installed.error()));
      return;
    }
    tool = found() ? "installed" : "failed";
  }

  account.setView(connecting(agent, 2));
  progress(ticket, 3, "running", "");
  if (auto w = writeConnection(agent, key); !w) {
    failConnection(agent, lacksSpace(w.error()) ? w.error() : kindError(errOther),
                   kConfigWriteFailed, ticket);
    return;
  }
  if (tool == "failed") {
    failConnection(agent, kindError(errCLI), kCLIInstallFailed, ticket);
    return;
  }

  account.setView(connecting(agent, 3));
  progress(ticket, 4, "running", "");
  if (auto c = checkConnection(agent, key); !c) {
    failConnection(agent, c.error(), kConnectionTestFailed, ticket);
    return;
  }
  // The stamp only records how the tool came to be there; the connection
  // stands without it.
  if (env.WriteStamp) (void)env.WriteStamp(agent, tool);
  progress(ticket, 5, "done", "");
  {
    std::lock_guard l(connection.mu);
    connection.last.check = "能用了";
    connection.last.reason.clear();
  }
  if (env.OfficialLogin && env.OfficialLogin(agent))
    account.setView(errorView("conflict", agent));
  else
    account.setView(successView(agent, env.Running && env.Running(agent)));
}

void App::failConnection(const std::string& agent, const Error& err, const std::string& code,
                         const std::string& ticket) {
  std::string kind = failureKind(err);
  progress(ticket, -1, "failed", code);
  int count = 0;
  {
    std::lock_guard l(connection.mu);
    count = ++connection.retries[kind];
    connection.last.check = kindWords(kind);
    connection.last.reason = code;
  }
  if (kind == "network" && count > 1) kind = "network-again";
  account.setView(errorView(kind, agent));
}

void App::finishDesktopConnection(const std::string& agent) {
  if (account.getView().screen == "success") {
    bool installing = false;
    if (env.Configured) {
      if (auto [key, found] = env.Configured(agent, origin); found) {
        syncDesktopCatalog(agent, key);
        if (shouldAutoInstallGUI(agent)) installing = bool(startDesktopInstall(agent, "gui"));
      }
    }
    desktopSuccess(agent);
    if (installing && account.getView().screen == "home") {
      View v = views::home();
      v.agent = agent;
      v.name = agentName(agent);
      v.notice = v.name + " 已接通，正在后台为你安装官方桌面版……";
      account.setView(v);
    }
  }
  reloadOtherCatalogs(agent);
  desktopRefresh();
}

void App::desktopSuccess(const std::string& agent) {
  if (account.getView().screen != "success") return;
  View v = views::home();
  v.agent = agent;
  v.name = agentName(agent);
  v.notice = v.name + " 已经接上，可以打开使用了。";
  // The user's key helper is out of their settings while connected: they
  // hear of it here, with the way back.
  if (agent == "claude" && paths.ClaudeKeyHelperSetAside()) v.notice += kKeyHelperSetAside;
  if (env.Running && env.Running(agent))
    v.note = "助手还在运行。请先保存任务并关闭它，再打开以使用新的设置。";
  account.setView(v);
}

Status App::restoreConnections() {
  std::lock_guard cl(connection.connectionMu);
  account.invalidate();
  clearModelPrefs(paths.Home);
  if (!env.Restore) return fail("restore is not available");
  auto restored = env.Restore(true);
  if (!restored) return fail(restored.error());
  for (const char* agent : {"claude", "codex"}) {
    if (env.Configured && env.Configured(agent, origin).second)
      return fail(std::string(agent) + " connection remains after restore");
  }
  return ok();
}

}  // namespace qv::runtime
