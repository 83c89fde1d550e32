// The status rows of the home screen and the wallet: which account's
// balance, label, workspace and today's usage are shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/service/desktop_data.h"
#include "runtime/state/state.h"

namespace qv::runtime {

// What a status row can report about its agent. Two conditions may share a
// `state` text and differ in wording: an expired key or an unreachable
// service reads differently when the balance said so than when the last
// connection check did.
enum class RowState {
  kChecking,      // the tools have not been inspected yet
  kNoCLI,         // the command-line tool is missing
  kNotConnected,  // installed, but no relay key is configured
  kOk,
  kStopped,
  kExpired,  // the balance reply said the key has expired
  kDisabled,
  kOffline,       // the balance could not be read
  kConflict,      // the agent is logged in to its maker's own account
  kCheckExpired,  // the last connection check found the key expired
  kCheckOffline,  // the last connection check failed otherwise
};

// How a row in one condition reads. `button` is followed by the agent's
// display name when `namedButton` is set; an empty button or action shows
// no control.
struct RowWording {
  std::string_view state = {};
  std::string_view badge = {};
  std::string_view button = {};
  bool namedButton = false;
  std::string_view action = {};
  std::string_view note = {};
};

// The one wording of a row condition.
const RowWording& rowWording(RowState s);

// Writes the condition's state, badge, button, action and note into the row;
// the flags, the agent, its name and the tiers stay. The row's `name` must be
// set first, since some buttons name the agent.
void applyRowWording(AgentStatus& row, RowState s);

// Writes only the condition's state and badge, for rows shown before the
// first refresh has read what their controls should offer.
void applyRowBadge(AgentStatus& row, RowState s);

// The condition the machine alone decides for an agent: without its
// command-line tool the row reads as missing, with the tool but no relay key
// as not connected. None when both are there: then the service's answer
// decides, or, until it has been asked, whatever the caller knows.
std::optional<RowState> localRowState(bool installed, bool configured);

// "agent|workspace kind|team id|account label"; empty when there is neither
// an agent nor account data.
std::string walletIdentityKey(std::optional<core::Agent> agent,
                              const std::optional<BalanceMeta>& meta);

}  // namespace qv::runtime
