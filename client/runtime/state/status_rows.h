// The status rows of the home screen and the wallet: which account's
// balance, label, workspace and today's usage are shown.
#pragma once

#include <optional>
#include <string>

#include "runtime/service/desktop_data.h"

namespace qv::runtime {

// "agent|workspace kind|team id|account label"; empty when there is neither
// an agent nor account data.
std::string walletIdentityKey(const std::string& agent, const std::optional<BalanceMeta>& meta);

}  // namespace qv::runtime
