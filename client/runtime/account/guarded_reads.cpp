/*
 * Takes a usage or catalog read from reservation to application, asking the environment for the
 * key at both ends so that a key changed in between is noticed. fetchReservedUsage shows the whole
 * path: one connection step picks the key, the HTTP request runs between steps so a slow service
 * does not hold the step lock, and a second step checks and applies the result.
 */
#include "runtime/account/guarded_reads.h"

#include <optional>

#include "runtime/service/desktop_data.h"
#include "runtime/service/service_http.h"

namespace qv::runtime {

GuardedReads::GuardedReads(const FlowContext& context, Account& account, Connection& connection)
    : env_(context.env), origin_(context.origin()), account_(account), connection_(connection) {}

DesktopRequest GuardedReads::reserveDesktopRequest(DesktopRequest request) {
  // Zero means not reserved yet. Reserving twice would make the request's own first read look
  // outdated.
  if (request.read.sequence != 0) return request;
  if (request.action == "usage-load") {
    request.read = account_.reserveRead(std::nullopt, true);
  } else if (request.action == "catalog-load" && request.parsedAgent) {
    request.read = account_.reserveRead(request.parsedAgent, false);
  }
  return request;
}

DesktopRead GuardedReads::beginDesktopRead(DesktopRead read, const std::string& wantedKey) {
  return connection_.runStep([&] {
    if (!account_.currentEpoch(read)) return read;
    if (read.agent) {
      auto [key, found] = env_.Configured(*read.agent, origin_);
      if (found) read.secret = key;
    } else if (read.usage) {
      // An agent found with an empty key is passed over: Claude with "" and Codex with "kc" gives
      // Codex and "kc".
      for (core::Agent agent : core::kAllAgents) {
        auto [key, found] = env_.Configured(agent, origin_);
        if (found && !key.empty()) {
          read.agent = agent;
          read.secret = key;
          break;
        }
      }
    }
    if (!wantedKey.empty() && wantedKey != read.secret) read.secret.clear();
    return read;
  });
}

std::string GuardedReads::currentKey(std::optional<core::Agent> agent) {
  if (!agent) return "";
  if (auto [key, found] = env_.Configured(*agent, origin_); found) return key;
  return "";
}

bool GuardedReads::applyDesktopRead(const DesktopRead& read, bool force,
                                    const std::function<void(bool latest)>& apply) {
  return account_.applyRead(read, force, currentKey(read.agent), apply);
}

Status GuardedReads::fetchReservedUsage(const std::string& range, const DesktopRead& read) {
  DesktopRead r = beginDesktopRead(read, "");
  std::optional<UsageSnapshot> snapshot;
  std::optional<Error> error;
  // Without a key no request is made, and the second step gets neither a snapshot nor an error.
  if (!r.secret.empty()) {
    auto got = fetchUsage(serviceHttp(env_), origin_, r.secret, range);
    if (got)
      snapshot = std::move(*got);
    else
      error = got.error();
  }
  const bool current = connection_.runStep([&] {
    return account_.applyUsageRead(r, currentKey(r.agent), std::move(snapshot), error.has_value());
  });
  // A stale read's failure is returned as ok, because it concerns a key or epoch that has been
  // left behind.
  if (current && error) return fail(*error);
  return ok();
}

}  // namespace qv::runtime
