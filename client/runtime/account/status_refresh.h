// StatusRefresh: the home screen's status rows and the wallet, read from the
// platform table (tools, keys, running processes) and from the relay service
// (each connected agent's balance and line), stored in the Account.
#pragma once

#include <optional>
#include <string>

#include "runtime/platform/flow_context.h"
#include "runtime/service/settings.h"
#include "runtime/state/account.h"
#include "runtime/state/connection.h"
#include "runtime/state/state.h"

namespace qv::runtime {

class StatusRefresh {
 public:
  StatusRefresh(const FlowContext& context, SupportContact& support, Account& account,
                Connection& connection);

  // The full refresh of the rows and the wallet. With no agent connected at
  // all, the account behind the stored client credential is shown.
  void refreshStatus();
  // Probes the tools again (when the table can) and refreshes the rows.
  void desktopRefresh();
  // Overlays the last connection check and the official-login test on a
  // freshly built "ok" row of agent; key is what Env.Configured returned for it.
  void applyDesktopCheck(core::Agent agent, AgentStatus& row, const std::string& key);
  // The quick refresh after an install: the tools and keys probed again,
  // nothing asked of the service (Account::applyLocalProbes).
  void desktopLocalRefresh();

 private:
  const Env& env_;
  const std::string& origin_;
  // The service's support contact, refreshed from its site status.
  SupportContact& support_;
  Account& account_;
  Connection& connection_;
  // The wallet agent and its relay key at the last refresh that read a
  // balance, so a refresh that cannot reach the service knows whether the
  // same key is still in place. Only the worker refreshes, one at a time.
  std::optional<core::Agent> walletAgent_;
  std::string walletSecret_;
};

}  // namespace qv::runtime
