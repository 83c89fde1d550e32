// RelayCalls: the connection flow's calls to the relay service through the
// platform table's HTTP client and origin. They hold no lock while a request
// is in flight (relay.h has the routes and their rules); the client
// credential they use and store is the Connection part's.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "runtime/platform/flow_context.h"
#include "runtime/service/relay.h"
#include "runtime/state/connection.h"

namespace qv::runtime {

class Platform;

// What a claim gives: the agent's relay key and the account's client
// credential (empty when the reply carried none).
struct ClaimedKey {
  std::string key;
  std::string clientAuth;
};

class RelayCalls {
 public:
  RelayCalls(const FlowContext& context, Connection& connection);

  // The agent's relay key for a one-time ticket; a client credential in the
  // reply is stored with Connection::saveClientAuth.
  Result<std::string> claim(const std::string& ticket);
  // The key and the credential of a ticket, neither stored: the caller
  // decides whether they are used.
  Result<ClaimedKey> claimUnstored(const std::string& ticket);
  // A fresh ticket for the agent with the stored client credential.
  Result<std::string> issueClientTicket(core::Agent agent);
  // Reports a step of a connection attempt to the website; best effort.
  void progress(const std::string& ticket, int beat, const std::string& status,
                const std::string& errorText);
  // Tests a relay key against the model list.
  Status check(const std::string& key);
  // check, recorded as the agent's connection check; an empty key is
  // errExpired and records nothing.
  Status checkConnection(core::Agent agent, const std::string& key);
  // What a claim tells the service about this computer; none without an id.
  std::optional<DeviceDescription> thisDevice();

 private:
  const Env& env_;
  const std::string& origin_;
  const Machine& machine_;
  // The computer's name for the claim comes from its tools.
  const Platform& platform_;
  Connection& connection_;
};

}  // namespace qv::runtime
