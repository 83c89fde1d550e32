// The App side of the relay service's connection calls and of the client
// credential: the cached credential under the connection's lock, the per-agent check records,
// and the calls made with the table's shared client and origin.
#include "base/strings.h"
#include "installer/tool_failure.h"
#include "runtime/app/app.h"
#include "runtime/service/client_auth.h"
#include "runtime/service/relay.h"
#include "runtime/service/service_errors.h"

namespace qv::runtime {

std::string App::clientAuthLocked() {
  if (!connection.clientAuthCached) {
    connection.clientAuthVal = loadClientAuth(origin);
    connection.clientAuthCached = true;
    // Install diagnostics never carry the credential, whatever a tool printed.
    installer::addInstallSecret(connection.clientAuthVal);
  }
  return connection.clientAuthVal;
}

std::string App::clientAuth() {
  std::lock_guard lock(connection.mu);
  return clientAuthLocked();
}

bool App::hasClientAuth() { return !clientAuth().empty(); }

void App::saveClientAuth(const std::string& credential) {
  std::string trimmed(trimSpace(credential));
  if (trimmed.empty()) return;
  installer::addInstallSecret(trimmed);
  if (!writeClientAuth(origin, trimmed)) return;
  std::lock_guard lock(connection.mu);
  connection.clientAuthVal = trimmed;
  connection.clientAuthCached = true;
}

void App::clearClientAuth() {
  // The cached state is cleared either way; a file that stays is read as
  // invalid by the service on its next use.
  (void)removeClientAuth(origin);
  std::lock_guard lock(connection.mu);
  connection.clientAuthVal.clear();
  connection.clientAuthCached = true;
}

std::optional<DeviceDescription> App::thisDevice() { return describeDevice(env.GOOS); }

Result<std::string> App::claim(const std::string& ticket) {
  if (!env.HTTP) return std::unexpected(kindError(errNetwork));
  auto key = claimTicket(*env.HTTP, origin, ticket, thisDevice(),
                         [this](const std::string& credential) { saveClientAuth(credential); });
  // The relay key is known from here on; the install that may follow must
  // not put it into the diagnostics.
  if (key) installer::addInstallSecret(*key);
  return key;
}

Result<std::string> App::issueClientTicket(const std::string& agent) {
  std::string credential = clientAuth();
  if (credential.empty()) return std::unexpected(kindError(errExpired));
  if (!env.HTTP) return std::unexpected(kindError(errNetwork));
  return requestClientTicket(*env.HTTP, origin, credential, agent);
}

void App::progress(const std::string& ticket, int beat, const std::string& status,
                   const std::string& errorText) {
  if (!env.HTTP) return;
  sendProgress(*env.HTTP, origin, ticket, beat, status, errorText);
}

Status App::check(const std::string& key) {
  if (!env.HTTP) return std::unexpected(kindError(errNetwork));
  return checkRelayKey(*env.HTTP, origin, key);
}

Status App::checkConnection(const std::string& agent, const std::string& key) {
  if (key.empty()) return std::unexpected(kindError(errExpired));
  Status result = check(key);
  DesktopConnectionCheck record;
  record.secret = key;
  if (!result) record.err = result.error();
  connection.recordCheck(agent, std::move(record));
  return result;
}

}  // namespace qv::runtime
