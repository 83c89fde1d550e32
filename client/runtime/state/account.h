// Account: what the engine shows of the user's account at the relay service,
// under one lock: the view on the screen, the status rows, the wallet (whose
// balance, label, workspace and today's usage), the usage history and the
// catalogs. Every guarded read is checked and applied here, so a late result
// never lands on another account's data.
//
// Lock order: taken after Connection's connectionMu, before Connection's mu;
// mu is held only for short reads and writes of fields, never across the
// network or a call into another part.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/service/desktop_data.h"
#include "runtime/state/request.h"
#include "runtime/state/state.h"

namespace qv::runtime {

// The agents' model catalogs and the service's skill catalog with the read
// counters of their guarded loads. Their fields are under Account's mu,
// because a guarded read checks its counter and the wallet epoch in one hold.
struct Catalogs {
  std::map<std::string, std::shared_ptr<const DesktopCatalogPayload>> byAgent;
  std::map<std::string, std::uint64_t> requests;
  std::shared_ptr<const RemoteSkillsCatalog> skillCatalog;
  std::uint64_t skillCatalogReq = 0;
};

struct Account {
  std::mutex mu;

  // Fields under mu.
  View view;
  std::vector<AgentStatus> statuses;
  std::shared_ptr<const Balance> balance;
  std::string walletAgent;
  std::string walletKey;
  std::uint64_t walletEpoch = 0;
  std::uint64_t usageRequest = 0;
  std::string accountLabel;
  std::optional<WorkspaceInfo> workspace;
  std::optional<TodayUsageSummary> today;
  std::shared_ptr<const UsageSnapshot> usage;
  Catalogs catalogs;

  // Replaces the current view with a copy of v.
  void setView(const View& v);
  // A copy of the current view.
  View getView();
  // Reserves a read. A usage read names walletAgent (agent is ignored) and
  // takes the next usageRequest; a catalog read takes the next number of the
  // agent's catalog counter.
  DesktopRead reserveRead(const std::string& agent, bool usage);
  // Whether the read's epoch is still the wallet's.
  bool currentEpoch(const DesktopRead& read);
  // Applies a result unless the read is stale (currentKey, the agent's key
  // now, is not the read's; the epoch moved; or, unless force, a newer read
  // of the same kind was reserved). apply runs under mu with latest = the
  // read is the newest of its kind, and must not take mu.
  bool applyRead(const DesktopRead& read, bool force, const std::string& currentKey,
                 const std::function<void(bool latest)>& apply);
  // A new wallet epoch; usage, the model catalogs and the skill catalog
  // dropped.
  void invalidate();
};

}  // namespace qv::runtime
