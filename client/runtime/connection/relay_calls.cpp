#include "runtime/connection/relay_calls.h"

#include "runtime/platform/platform.h"
#include "runtime/service/client_auth.h"
#include "runtime/service/service_errors.h"

namespace qv::runtime {

RelayCalls::RelayCalls(const Env& env, const std::string& origin, const Machine& machine,
                       const Platform& platform, Connection& connection)
    : env_(env), origin_(origin), machine_(machine), platform_(platform), connection_(connection) {}

std::optional<DeviceDescription> RelayCalls::thisDevice() {
  return describeDevice(machine_, platform_.macTools(), env_.GOOS);
}

Result<std::string> RelayCalls::claim(const std::string& ticket) {
  if (!env_.HTTP) return std::unexpected(kindError(errNetwork));
  auto key = claimTicket(
      *env_.HTTP, origin_, ticket, thisDevice(),
      [this](const std::string& credential) { connection_.saveClientAuth(credential); });
  // The relay key is known from here on; the install that may follow must
  // not put it into the diagnostics.
  if (key && env_.KnownSecret) env_.KnownSecret(*key);
  return key;
}

Result<std::string> RelayCalls::issueClientTicket(core::Agent agent) {
  std::string credential = connection_.clientAuth();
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
  if (!result) record.err = result.error();
  connection_.recordCheck(agent, std::move(record));
  return result;
}

}  // namespace qv::runtime
