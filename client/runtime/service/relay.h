// The relay service's connection calls: claiming a one-time ticket for an
// agent's relay key, asking for a fresh ticket with the client credential,
// reporting the steps of a connection attempt, and testing a relay key
// against the model list. Plain functions over an HttpClient and the service
// origin; the connection flow's RelayCalls (connection/relay_calls.h) wrap
// them and record their results.
//
// Every failure is one of the kinds of service_errors.h. Request bodies go
// out compact with their keys sorted; no User-Agent of our own is sent.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/http.h"
#include "base/result.h"
#include "core/agent.h"

namespace qv::runtime {

// Reply body limits of the connection calls; bytes beyond are never read.
inline constexpr std::size_t kClaimReplyLimit = 65536;
inline constexpr std::size_t kClientTicketReplyLimit = 65536;
inline constexpr std::size_t kModelListReplyLimit = 1048576;

// What a claim tells the service about this computer.
struct DeviceDescription {
  std::string id;
  std::string name;
  std::string os;  // "mac", "linux", "windows" or empty
};

// A body as it goes to the service: compact, keys in ascending byte order,
// "<", ">", "&", U+2028 and U+2029 written as \u escapes, invalid UTF-8
// replaced.
std::string marshalServiceBody(const nlohmann::json& body);

// Compact JSON text with "<", ">", "&", U+2028 and U+2029 written as \u
// escapes (they can only occur inside its strings).
std::string htmlSafeJSON(std::string_view compact);

// POST origin+path with the body marshalled, Content-Type application/json
// and, when bearer is not empty, Authorization "Bearer <bearer>". The reply
// body is read up to limit bytes (a reply cut short is still a response).
// A transport failure is returned as it came.
Result<HttpResponse> postAuth(HttpClient& http, const std::string& origin, const std::string& path,
                              const nlohmann::json& body, const std::string& bearer,
                              std::size_t limit);

// Any transport failure is errNetwork.
Error classifyNet(const Error& transport);

// POST /api/install/claim {client: true, device?, token}. Returns the relay
// key; a client credential in the reply is handed to saveClientAuth. 404/410
// and an unusable 200 reply are errExpired, 429/5xx errNetwork, the rest
// errOther. A key that breaks the relay key rule is an unusable reply.
Result<std::string> claimTicket(HttpClient& http, const std::string& origin,
                                const std::string& ticket,
                                const std::optional<DeviceDescription>& device,
                                const std::function<void(const std::string&)>& saveClientAuth);

// POST /api/install/client/token {agent} with the client credential. An empty
// credential is errExpired without a request; 401/403/404/410 errExpired,
// 429/5xx and an undecodable 200 reply errNetwork; a refused or malformed
// ticket, and every other status, errOther.
Result<std::string> requestClientTicket(HttpClient& http, const std::string& origin,
                                        const std::string& credential, core::Agent agent);

// POST /api/install/progress {beat?, error?, status, token}, best effort: an
// empty ticket sends nothing, beat goes out only when it is 0 or more, error
// only when not empty, and nothing is reported back.
void sendProgress(HttpClient& http, const std::string& origin, const std::string& ticket, int beat,
                  const std::string& status, const std::string& errorText);

// GET /v1/models with the relay key: success when the list names at least
// one model. 401/403 errExpired, 429/5xx errNetwork, anything else that is
// not a usable list errOther.
Status checkRelayKey(HttpClient& http, const std::string& origin, const std::string& key);

// Whether a ticket keeps the length and alphabet protocol/request.json
// declares for the request's ticket key, the rule the shell holds a deep
// link's ticket to as well.
bool validTicket(std::string_view ticket);

}  // namespace qv::runtime
