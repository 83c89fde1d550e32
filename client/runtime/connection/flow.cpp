#include "runtime/connection/flow.h"

#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "core/core.h"
#include "runtime/account/model_catalogs.h"
#include "runtime/account/status_refresh.h"
#include "runtime/connection/claude_json.h"
#include "runtime/connection/relay_calls.h"
#include "runtime/install/install_flow.h"
#include "runtime/platform/platform.h"
#include "runtime/service/desktop_data.h"
#include "runtime/service/service_errors.h"
#include "runtime/service/settings.h"
#include "runtime/state/account.h"
#include "runtime/state/connection.h"
#include "runtime/state/model_prefs.h"
#include "runtime/state/screen.h"

namespace qv::runtime {

namespace {

// Where the sentence of an error screen comes from.
enum class ErrorLine {
  kFixed,      // the kind's own sentence
  kGiven,      // the one the caller hands in (a locked file's, which names it)
  kAfterName,  // the agent's name, then the kind's words
};

// One kind of failed connection: its error screen, and the words the last
// check records for it.
struct ErrorKind {
  std::string_view kind;
  std::string_view screen;
  ErrorLine from;
  std::string_view line;
  std::string_view button;
  std::string_view action;
  std::string_view words;
};

// Every kind of error screen. The last row is "other", which also stands for
// any kind not listed.
constexpr ErrorKind kErrorKinds[] = {
    {"cli", "cli-missing", ErrorLine::kFixed, "没能自动装上。重新打开Quorvantix，再试一次。",
     "再试一次", "install-cli", "没装上"},
    {"reauth", "error", ErrorLine::kFixed, "需要打开网页，再点一次接上。", "回网页继续", "open-web",
     "没接好"},
    {"expired", "error", ErrorLine::kFixed, "这个连接过期了，需要重新接一次。", "重新接上",
     "connect", "连接过期了"},
    {"network", "error", ErrorLine::kFixed, "现在连不上，可能是网络不太好。", "再试一次", "retry",
     "连不上"},
    {"network-again", "error", ErrorLine::kFixed, "还是连不上。换个网络，或过会儿再试一次。",
     "再试一次", "retry", "没接好"},
    // Trying again helps only once there is room: the line says what to do.
    {"disk", "error", ErrorLine::kFixed, core::kDiskFullMessage, "再试一次", "retry",
     "磁盘空间不足"},
    // Trying again helps once the user has unlocked the file.
    {"locked", "error", ErrorLine::kGiven, "", "再试一次", "retry", "文件被锁定"},
    {"conflict", "error", ErrorLine::kAfterName, " 里还登着另一个账号，挡住了我们的连接。",
     "一键修好", "fix-login", "没接好"},
    {"other", "error", ErrorLine::kFixed, "这次没接好，不是你的问题。", "再试一次", "retry",
     "没接好"},
};

const ErrorKind& errorKind(std::string_view kind) {
  for (const auto& row : kErrorKinds)
    if (row.kind == kind) return row;
  return std::end(kErrorKinds)[-1];
}

}  // namespace

std::string failureKind(const Error& err) {
  if (lacksSpace(err)) return "disk";
  if (err.is(core::ErrFileLocked)) return "locked";
  if (err.is(errExpired)) return "expired";
  if (err.is(errNetwork)) return "network";
  if (err.is(errCLI)) return "cli";
  return "other";
}

View connecting(core::Agent agent, int step) {
  View v = views::working();
  v.screen = "connecting";
  v.agent = core::agentId(agent);
  v.name = core::agentName(agent);
  v.line = "正在帮你接上 " + v.name + "……";
  v.busy = true;
  v.data = {{"step", std::to_string(step)}};
  return v;
}

View successView(core::Agent agent, bool running) {
  View v = views::success();
  const std::string name(core::agentName(agent));
  const core::Agent other = core::otherAgent(agent);
  v.agent = core::agentId(agent);
  v.name = name;
  v.second = "再配 " + std::string(core::agentName(other));
  v.secondAction = "connect";
  v.data = {{"other", std::string(core::agentId(other))}};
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

View errorView(const std::string& kind, core::Agent agent, const std::string& line) {
  const ErrorKind& row = errorKind(kind);
  View v;
  v.agent = core::agentId(agent);
  v.name = core::agentName(agent);
  v.data = {{"kind", kind}};
  v.screen = row.screen;
  switch (row.from) {
    case ErrorLine::kFixed:
      v.line = row.line;
      break;
    case ErrorLine::kGiven:
      v.line = line;
      break;
    case ErrorLine::kAfterName:
      v.line = v.name + std::string(row.line);
      break;
  }
  v.button = row.button;
  v.action = row.action;
  return v;
}

View accountMoveConfirm(core::Agent agent, const std::string& fromLabel,
                        const std::string& toLabel) {
  View v;
  v.screen = "confirm";
  v.agent = core::agentId(agent);
  v.name = core::agentName(agent);
  const std::string to = toLabel.empty() ? "另一个账户" : "账户「" + toLabel + "」";
  const std::string from = fromLabel.empty() ? "别的账户" : "账户「" + fromLabel + "」";
  v.line = "这个链接要把 " + v.name + " 换到" + to + "上，它现在接的是" + from + "。";
  v.button = "确认换账户";
  v.action = "connect-confirm";
  v.second = "先不";
  v.secondAction = "home";
  v.note = "如果不是你自己在网页上点的接上，请选「先不」，现在的连接不会变。";
  return v;
}

// ---------------------------------------------------------------------------
// The flow

ConnectionFlow::ConnectionFlow(const FlowContext& context, Screen& screen, Account& account,
                               Connection& connection, RelayCalls& relay, InstallFlow& install,
                               ModelCatalogs& catalogs, StatusRefresh& status)
    : env_(context.env),
      origin_(context.origin()),
      paths_(context.paths),
      screen_(screen),
      account_(account),
      connection_(connection),
      relay_(relay),
      install_(install),
      catalogs_(catalogs),
      status_(status) {}

std::string ConnectionFlow::storedKey(core::Agent agent) const {
  auto [key, found] = env_.Configured(agent, origin_);
  return found ? key : "";
}

void ConnectionFlow::reconnect(core::Agent agent) {
  if (connection_.hasClientAuth()) {
    connectFromAuth(agent);
  } else {
    screen_.setView(errorView("reauth", agent));
  }
  finishDesktopConnection(agent);
}

void ConnectionFlow::connectTicket(core::Agent agent, const std::string& ticket) {
  if (!connection_.markTicketSeen(ticket)) return;
  // A new link replaces the question of an earlier one.
  connection_.dropHeldClaim();
  connectLink(agent, ticket);
  if (!connection_.claimed(ticket) && !connection_.holdsClaimOf(ticket))
    connection_.forgetTicket(ticket);
  finishDesktopConnection(agent);
}

Status ConnectionFlow::answerAccountMove(core::Agent agent, bool confirm) {
  const View shown = screen_.getView();
  std::optional<HeldClaim> held = connection_.takeHeldClaim();
  if (!held || held->agent != agent || shown.screen != "confirm" ||
      shown.action != "connect-confirm" || shown.agent != core::agentId(agent)) {
    screen_.setView(views::home());
    return fail(kLinkInvalid);
  }
  if (!confirm) {
    connection_.holdClaim(std::move(*held));
    return ok();
  }
  connectClaimed(agent, held->ticket, ClaimedKey{held->key, held->clientAuth});
  finishDesktopConnection(agent);
  return ok();
}

Status ConnectionFlow::repair(core::Agent agent, bool logoutConfirmed) {
  const View before = screen_.getView();
  screen_.setView(workingView(agent, "正在修复 " + std::string(core::agentName(agent)) + "……"));
  if (env_.OfficialLogin(agent)) {
    // The confirmation counts only while the confirm view for this very
    // agent was the one shown, so any view pushed in between asks again.
    const bool confirmed = logoutConfirmed && before.screen == "confirm" &&
                           before.action == "logout-confirm" &&
                           before.agent == core::agentId(agent);
    if (!confirmed) {
      View v = views::logoutConfirm();
      v.agent = core::agentId(agent);
      screen_.setView(v);
      return ok();
    }
    // Repairing while the vendor login stays would only end on the conflict
    // screen, so a failed logout stops here with its own text.
    if (Status out = env_.Logout(agent); !out) {
      screen_.setView(views::home());
      return out;
    }
  }
  const std::string key = storedKey(agent);
  Status checked = relay_.checkConnection(agent, key);
  if (!checked && checked.error().is(errNetwork)) {
    failConnection(agent, checked.error(), kConnectionTestFailed, "");
    return ok();
  }
  if (!checked) {
    if (connection_.hasClientAuth()) {
      connectFromAuth(agent);
    } else {
      screen_.setView(errorView("reauth", agent));
    }
  } else {
    connection_.setSession(Session{agent, "", key});
    finish(agent);
  }
  finishDesktopConnection(agent);
  return ok();
}

void ConnectionFlow::recheck(core::Agent agent) {
  screen_.setView(workingView(agent, "正在检查连接……"));
  Status checked = relay_.checkConnection(agent, storedKey(agent));
  if (!checked) {
    failConnection(agent, checked.error(), kConnectionTestFailed, "");
  } else if (env_.OfficialLogin(agent)) {
    screen_.setView(errorView("conflict", agent));
  } else {
    screen_.setView(views::checkPassed());
  }
  status_.desktopRefresh();
}

void ConnectionFlow::connect(core::Agent agent, const std::string& ticket) {
  screen_.setView(connecting(agent, 1));
  claim(agent, ticket);
}

void ConnectionFlow::claim(core::Agent agent, const std::string& ticket) {
  connection_.setSession({});
  auto claimed = relay_.claimUnstored(ticket);
  if (!claimed) {
    failConnection(agent, claimed.error(), kClaimFailed, ticket);
    return;
  }
  useClaim(agent, ticket, *claimed);
}

void ConnectionFlow::connectLink(core::Agent agent, const std::string& ticket) {
  screen_.setView(connecting(agent, 1));
  connection_.setSession({});
  auto claimed = relay_.claimUnstored(ticket);
  if (!claimed) {
    failConnection(agent, claimed.error(), kClaimFailed, ticket);
    return;
  }
  // One account has one key per agent, so another key means another
  // account. A page can open a link by itself; moving a working connection
  // away from the user's account is the user's choice, not the page's.
  std::string current;
  if (auto [key, found] = env_.Configured(agent, origin_); found) current = key;
  if (current.empty() || current == claimed->key) {
    useClaim(agent, ticket, *claimed);
    return;
  }
  // The labels only name the accounts; one that cannot be read is said in
  // general words.
  auto label = [&](const std::string& key) {
    if (!env_.HTTP) return std::string();
    BalanceReading r = fetchBalanceAndTier(*env_.HTTP, origin_, key, BalanceWording{});
    return r.outcome == BalanceOutcome::Ok && r.meta ? r.meta->accountLabel : std::string();
  };
  const std::string from = label(current);
  const std::string to = label(claimed->key);
  connection_.holdClaim(HeldClaim{agent, ticket, claimed->key, claimed->clientAuth});
  screen_.setView(accountMoveConfirm(agent, from, to));
}

void ConnectionFlow::connectClaimed(core::Agent agent, const std::string& ticket,
                                    const ClaimedKey& claimed) {
  screen_.setView(connecting(agent, 1));
  useClaim(agent, ticket, claimed);
}

void ConnectionFlow::useClaim(core::Agent agent, const std::string& ticket,
                              const ClaimedKey& claimed) {
  if (!claimed.clientAuth.empty()) connection_.saveClientAuth(claimed.clientAuth);
  connection_.setSession(Session{agent, ticket, claimed.key});
  relay_.progress(ticket, 1, "running", "");
  relay_.progress(ticket, 2, "running", "");
  finishAttempt(agent);
}

void ConnectionFlow::connectFromAuth(core::Agent agent) {
  screen_.setView(connecting(agent, 1));
  auto ticket = relay_.issueClientTicket(agent);
  if (!ticket) {
    if (ticket.error().is(errExpired)) {
      connection_.clearClientAuth();
      screen_.setView(errorView("reauth", agent));
      return;
    }
    failConnection(agent, ticket.error(), kClaimFailed, "");
    return;
  }
  connection_.startOver();
  claim(agent, *ticket);
}

void ConnectionFlow::finish(core::Agent agent) {
  screen_.setView(connecting(agent, 1));
  finishAttempt(agent);
}

void ConnectionFlow::finishAttempt(core::Agent agent) {
  Session attempt = connection_.session();
  const std::string& ticket = attempt.ticket;
  const std::string& key = attempt.secret;

  auto found = [&] { return env_.FindCLI(agent); };
  std::string tool;
  if (found()) {
    tool = "present";
  } else {
    Status waited = install_.waitForCLIInstall(agent);
    Status installed = ok();
    if (waited && !found())
      installed = install_.installDesktopComponent(agent, installer::Component::Cli);
    if (!waited || !installed) {
      // The website waits on this attempt's progress: it hears of the
      // failure as of every other one after the claim.
      relay_.progress(ticket, -1, "failed", kCLIInstallFailed);
      screen_.setView(desktopInstallFailure(agent, installer::Component::Cli,
                                            !waited ? waited.error() : installed.error()));
      return;
    }
    tool = found() ? "installed" : "failed";
  }

  screen_.setView(connecting(agent, 2));
  relay_.progress(ticket, 3, "running", "");
  if (auto w = writeConnection(agent, key); !w) {
    // A full disk and a locked file say what to do; any other failure of
    // the write keeps the general words.
    const bool told = lacksSpace(w.error()) || w.error().is(core::ErrFileLocked);
    failConnection(agent, told ? w.error() : kindError(errOther), kConfigWriteFailed, ticket);
    // A file refused for its size is one the user can act on: the view
    // names it.
    if (w.error().is(errTooLarge)) {
      View v = screen_.getView();
      v.line = core::tooLargeMessage(w.error(), paths_.Home);
      v.button = "再试一次";
      v.action = "retry";
      screen_.setView(v);
    }
    return;
  }
  if (tool == "failed") {
    failConnection(agent, kindError(errCLI), kCLIInstallFailed, ticket);
    return;
  }

  screen_.setView(connecting(agent, 3));
  relay_.progress(ticket, 4, "running", "");
  if (auto c = relay_.checkConnection(agent, key); !c) {
    failConnection(agent, c.error(), kConnectionTestFailed, ticket);
    return;
  }
  // The stamp only records how the tool came to be there; the connection
  // stands without it.
  (void)env_.WriteStamp(agent, tool);
  relay_.progress(ticket, 5, "done", "");
  connection_.recordSuccess();
  if (env_.OfficialLogin(agent))
    screen_.setView(errorView("conflict", agent));
  else
    screen_.setView(successView(agent, env_.Running(agent)));
}

void ConnectionFlow::failConnection(core::Agent agent, const Error& err, const std::string& code,
                                    const std::string& ticket) {
  std::string kind = failureKind(err);
  relay_.progress(ticket, -1, "failed", code);
  const int count = connection_.recordFailure(kind, std::string(errorKind(kind).words), code);
  if (kind == "network" && count > 1) kind = "network-again";
  screen_.setView(errorView(kind, agent, kind == "locked" ? err.message() : std::string()));
}

void ConnectionFlow::finishDesktopConnection(core::Agent agent) {
  const View shown = screen_.getView();
  if (shown.screen == "error" && shown.data.contains("kind") &&
      shown.data.at("kind") == "conflict") {
    // The connection is written and its key accepted; only the vendor login
    // stands in the way. Without the catalog the agent would ask the relay
    // for its own default model, so it is applied here too, and the conflict
    // screen stays for the user to fix the login.
    if (auto [key, found] = env_.Configured(agent, origin_); found)
      catalogs_.syncDesktopCatalog(agent, key);
  } else if (shown.screen == "success") {
    bool installing = false;
    if (auto [key, found] = env_.Configured(agent, origin_); found) {
      catalogs_.syncDesktopCatalog(agent, key);
      if (install_.shouldAutoInstallGUI(agent))
        installing = bool(install_.startDesktopInstall(agent, installer::Component::Gui));
    }
    desktopSuccess(agent);
    if (installing && screen_.getView().screen == "home") {
      View v = views::home();
      v.agent = core::agentId(agent);
      v.name = core::agentName(agent);
      v.notice = v.name + " 已接通，正在后台为你安装官方桌面版……";
      screen_.setView(v);
    }
  }
  catalogs_.reloadOtherCatalogs(agent);
  status_.desktopRefresh();
}

void ConnectionFlow::desktopSuccess(core::Agent agent) {
  if (screen_.getView().screen != "success") return;
  View v = views::home();
  v.agent = core::agentId(agent);
  v.name = core::agentName(agent);
  v.notice = v.name + " 已经接上，可以打开使用了。";
  switch (agent) {
    case core::Agent::Claude:
      // The user's key helper is out of their settings while connected:
      // they hear of it here, with the way back.
      if (paths_.ClaudeKeyHelperSetAside()) v.notice += kKeyHelperSetAside;
      if (claudeConsoleKeySetAside(paths_.Home)) v.notice += kConsoleKeySetAside;
      break;
    case core::Agent::Codex:
      break;
  }
  if (env_.Running(agent)) v.note = "助手还在运行。请先保存任务并关闭它，再打开以使用新的设置。";
  screen_.setView(v);
}

Status ConnectionFlow::writeConnection(core::Agent agent, const std::string& key) {
  return connection_.runStep([&]() -> Status {
    account_.invalidate();
    QV_TRY(env_.Write(agent, origin_, key));
    switch (agent) {
      case core::Agent::Claude:
        // The key of a Console login would reach the relay beside the relay
        // key, so a connection that cannot set it aside is no connection.
        QV_TRY(setAsideClaudeConsoleKey(paths_));
        // Claude Code would otherwise greet the relay key with its own login.
        // Without the flag Claude Code only shows its own login once; the
        // connection written is what matters.
        (void)ensureClaudeOnboarding(paths_);
        break;
      case core::Agent::Codex:
        break;
    }
    return ok();
  });
}

Status ConnectionFlow::restoreConnections() {
  return connection_.runStep([&]() -> Status {
    account_.invalidate();
    clearModelPrefs(paths_.Home);
    auto restored = env_.Restore(true);
    if (!restored) return fail(restored.error());
    for (core::Agent agent : core::kAllAgents) {
      if (env_.Configured(agent, origin_).second)
        return fail(std::string(core::agentId(agent)) + " connection remains after restore");
    }
    return ok();
  });
}

}  // namespace qv::runtime
