// The support report: a plain text the user copies and sends to support. It
// names the computer, the engine version, the last check and each agent's
// status, plus the install diagnostics, and never holds a key.
#pragma once

#include <string>
#include <vector>

#include "runtime/platform/env.h"
#include "runtime/state/account.h"
#include "runtime/state/connection.h"

namespace qv::runtime {

class SupportReport {
 public:
  SupportReport(const Env& env, const std::string& appVersion, Account& account,
                Connection& connection);

  // The diagnostic lines of the report, read in one hold of the account's
  // lock with the connection's inside it.
  std::vector<std::string> diagLines();
  // The whole report: greeting, diagnostic lines and, when the platform
  // table has them, the install diagnostics of claude and codex, which are
  // read with no engine lock held.
  std::string supportReport();

 private:
  const Env& env_;
  const std::string& appVersion_;
  Account& account_;
  Connection& connection_;
};

}  // namespace qv::runtime
