// Guarded reads: a late usage or catalog result never overwrites newer data
// and never shows one account's data under another. A read captures the
// wallet epoch, a sequence number and the key it used when it starts, and its
// result is applied only while all three are still current.
#include <mutex>

#include "runtime/app/app.h"
#include "runtime/connection/claude_json.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {

DesktopRequest App::reserveDesktopRequest(DesktopRequest request) {
  if (request.read.sequence != 0) return request;
  if (request.action == "usage-load") {
    request.read = account.reserveRead("", true);
  } else if (request.action == "catalog-load" &&
             (request.agent == "claude" || request.agent == "codex")) {
    request.read = account.reserveRead(request.agent, false);
  }
  return request;
}

DesktopRead App::beginDesktopRead(DesktopRead read, const std::string& wantedKey) {
  std::lock_guard connectionLock(connection.connectionMu);
  if (!account.currentEpoch(read)) return read;
  if (!read.usage || !read.agent.empty()) {
    auto [key, found] = env.Configured(read.agent, origin);
    if (found) read.secret = key;
  } else {
    for (std::string_view agent : kAgents) {
      auto [key, found] = env.Configured(std::string(agent), origin);
      if (found && !key.empty()) {
        read.agent = std::string(agent);
        read.secret = key;
        break;
      }
    }
  }
  if (!wantedKey.empty() && wantedKey != read.secret) read.secret.clear();
  return read;
}

bool App::applyDesktopRead(const DesktopRead& read, bool force,
                           const std::function<void(bool latest)>& apply) {
  std::string currentKey;
  if (auto [key, found] = env.Configured(read.agent, origin); found) currentKey = key;
  return account.applyRead(read, force, currentKey, apply);
}

Status App::writeConnection(const std::string& agent, const std::string& key) {
  std::lock_guard connectionLock(connection.connectionMu);
  account.invalidate();
  if (!env.Write) return fail("connection rejected");
  QV_TRY(env.Write(agent, origin, key));
  // Claude Code would otherwise greet the relay key with its own login.
  // Without the flag Claude Code only shows its own login once; the
  // connection written is what matters.
  if (agent == "claude") (void)ensureClaudeOnboarding(paths.Home);
  return ok();
}

}  // namespace qv::runtime
