// The support report: a plain text the user copies and sends to support. It
// names the computer, the engine version, the last check and each agent's
// status, plus the install diagnostics, and never holds a key.
#pragma once

#include <string>
#include <vector>

#include "runtime/platform/flow_context.h"
#include "runtime/state/account.h"
#include "runtime/state/connection.h"

namespace qv::runtime {

class SupportReport {
 public:
  SupportReport(const FlowContext& context, const std::string& appVersion, Account& account,
                Connection& connection);

  // The diagnostic lines of the report, read in one hold of the account's
  // lock with the connection's inside it.
  std::vector<std::string> diagLines();
  // The diagnostic lines of account and last, read together by the caller.
  std::vector<std::string> diagLines(const AccountSnapshot& account, const LastCheck& last) const;
  // The whole report: greeting, diagnostic lines and, when the platform
  // table has them, the install diagnostics of claude and codex, which are
  // read with no engine lock held.
  std::string supportReport();
  // The whole report on account and last, read together by the caller (the
  // state object, whose other account values come from the same read).
  std::string supportReport(const AccountSnapshot& account, const LastCheck& last) const;

 private:
  // The account's fields and, into last, the last check, read in one hold
  // of the account's lock with the connection's inside it.
  AccountSnapshot readAccount(LastCheck& last);

  const Env& env_;
  const std::string& appVersion_;
  Account& account_;
  Connection& connection_;
};

}  // namespace qv::runtime
