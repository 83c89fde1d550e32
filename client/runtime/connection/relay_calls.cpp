/*
 * Sends the connection flow's requests to the relay service; without an HTTP client nothing goes
 * out. claim builds on claimUnstored and adds only the storing of the credential, which
 * issueClientTicket later reads back from the Connection to ask for another ticket.
 * checkConnection builds on check and leaves the outcome in the Connection.
 */
#include "runtime/connection/relay_calls.h"

#include "runtime/platform/platform.h"
#include "runtime/service/client_auth.h"
#include "runtime/service/service_errors.h"

namespace qv::runtime {

// Binds references only, so what context and connection refer to must outlive this object; the
// machine and platform pointers must not be null.
RelayCalls::RelayCalls(const FlowContext& context, Connection& connection)
    : env_(context.env),
      origin_(context.origin()),
      machine_(*context.machine),
      platform_(*context.platform),
      connection_(connection) {}

std::optional<DeviceDescription> RelayCalls::thisDevice() {
  return describeDevice(machine_, platform_.macTools(), env_.GOOS);
}

Result<std::string> RelayCalls::claim(const std::string& ticket) {
  QV_ASSIGN_OR_RETURN(ClaimedKey claimed, claimUnstored(ticket));
  if (!claimed.clientAuth.empty()) connection_.saveClientAuth(claimed.clientAuth);
  return claimed.key;
}

Result<ClaimedKey> RelayCalls::claimUnstored(const std::string& ticket) {
  if (!env_.HTTP) return std::unexpected(kindError(errNetwork));
  ClaimedKey claimed;
  // The callback writes into the local result, so a credential that arrives with a failed claim is
  // dropped with it.
  auto key = claimTicket(*env_.HTTP, origin_, ticket, thisDevice(),
                         [&](const std::string& credential) { claimed.clientAuth = credential; });
  if (!key) return std::unexpected(key.error());
  claimed.key = std::move(*key);
  // Both are known from here on; the install that may follow must not put
  // them into the diagnostics.
  env_.KnownSecret(claimed.key);
  if (!claimed.clientAuth.empty()) env_.KnownSecret(claimed.clientAuth);
  return claimed;
}

Result<std::string> RelayCalls::issueClientTicket(core::Agent agent) {
  std::string credential = connection_.clientAuth();
  // Tested before the HTTP client: with neither a credential nor a client the answer is
  // errExpired, not errNetwork.
  if (credential.empty()) return std::unexpected(kindError(errExpired));
  if (!env_.HTTP) return std::unexpected(kindError(errNetwork));
  return requestClientTicket(*env_.HTTP, origin_, credential, agent);
}

void RelayCalls::progress(const std::string& ticket, int beat, const std::string& status,
                          const std::string& errorText) {
  if (!env_.HTTP) return;
  sendProgress(*env_.HTTP, origin_, ticket, beat, status, errorText);
}

Status RelayCalls::check(const std::string& key) {
  if (!env_.HTTP) return std::unexpected(kindError(errNetwork));
  return checkRelayKey(*env_.HTTP, origin_, key);
}

Status RelayCalls::checkConnection(core::Agent agent, const std::string& key) {
  if (key.empty()) return std::unexpected(kindError(errExpired));
  Status result = check(key);
  DesktopConnectionCheck record;
  record.secret = key;
  // A failed check is recorded too; err stays unset only after a success.
  if (!result) record.err = result.error();
  connection_.recordCheck(agent, std::move(record));
  return result;
}

}  // namespace qv::runtime
