#include "runtime/service/relay.h"

#include "base/strings.h"
#include "core/core.h"
#include "protocol/request_keys.h"
#include "runtime/service/desktop_data.h"
#include "runtime/service/service_errors.h"

namespace qv::runtime {

using nlohmann::json;

namespace {

// Reads member key of obj into out when it has the expected type. A missing
// or null member leaves out as it is; a member of another type is a decode
// failure (false).
bool readBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The object a reply decodes into: null counts as an empty object, anything
// else that is not an object fails to decode.
std::optional<json> asObject(const Result<json>& v) {
  if (!v) return std::nullopt;
  if (v->is_null()) return json::object();
  if (!v->is_object()) return std::nullopt;
  return *v;
}

bool networkStatus(int status) { return status == 429 || status >= 500; }

}  // namespace

std::string marshalServiceBody(const json& body) {
  return htmlSafeJSON(body.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string htmlSafeJSON(std::string_view raw) {
  // These bytes only occur inside strings of valid JSON, so replacing them
  // everywhere escapes exactly the string contents.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<HttpResponse> postAuth(HttpClient& http, const std::string& origin, const std::string& path,
                              const json& body, const std::string& bearer, std::size_t limit) {
  HttpRequest req;
  req.method = "POST";
  req.url = origin + path;
  req.body = marshalServiceBody(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  req.maxBody = limit;
  req.allowPartialBody = true;
  return http.send(req);
}

Error classifyNet(const Error&) { return kindError(errNetwork); }

bool validTicket(std::string_view ticket) {
  return protocol::fitsText(ticket, protocol::kRequestTicket);
}

Result<std::string> claimTicket(HttpClient& http, const std::string& origin,
                                const std::string& ticket,
                                const std::optional<DeviceDescription>& device,
                                const std::function<void(const std::string&)>& saveClientAuth) {
  json body = {{"token", ticket}, {"client", true}};
  if (device) body["device"] = {{"id", device->id}, {"name", device->name}, {"os", device->os}};
  auto res = postAuth(http, origin, "/api/install/claim", body, "", kClaimReplyLimit);
  if (!res) return std::unexpected(classifyNet(res.error()));
  int status = res->status;
  if (status == 404 || status == 410) return std::unexpected(kindError(errExpired));
  if (networkStatus(status)) return std::unexpected(kindError(errNetwork));
  if (status != 200) return std::unexpected(kindError(errOther));

  auto reply = asObject(decodeFirstJsonValue(res->body, kClaimReplyLimit));
  bool success = false;
  std::string key, clientAuth;
  bool decoded = reply && readBool(*reply, "success", success);
  if (decoded) {
    auto data = reply->find("data");
    if (data != reply->end() && !data->is_null()) {
      decoded = data->is_object() && readText(*data, "key", key) &&
                readText(*data, "client_auth", clientAuth);
    }
  }
  // The key goes into configuration files and request headers, so one that
  // breaks the key rule is as unusable as none.
  if (!decoded || !success || key.empty() || !core::checkSecret(key))
    return std::unexpected(kindError(errExpired));
  if (!clientAuth.empty() && saveClientAuth) saveClientAuth(clientAuth);
  return key;
}

Result<std::string> requestClientTicket(HttpClient& http, const std::string& origin,
                                        const std::string& credential, core::Agent agent) {
  if (credential.empty()) return std::unexpected(kindError(errExpired));
  auto res = postAuth(http, origin, "/api/install/client/token",
                      json{{"agent", core::agentId(agent)}}, credential, kClientTicketReplyLimit);
  if (!res) return std::unexpected(classifyNet(res.error()));
  int status = res->status;
  if (status == 401 || status == 403 || status == 404 || status == 410)
    return std::unexpected(kindError(errExpired));
  if (networkStatus(status)) return std::unexpected(kindError(errNetwork));
  if (status != 200) return std::unexpected(kindError(errOther));

  auto reply = asObject(decodeFirstJsonValue(res->body, kClientTicketReplyLimit));
  bool success = false;
  std::string token;
  bool decoded = reply && readBool(*reply, "success", success);
  if (decoded) {
    auto data = reply->find("data");
    if (data != reply->end() && !data->is_null())
      decoded = data->is_object() && readText(*data, "token", token);
  }
  if (!decoded) return std::unexpected(kindError(errNetwork));
  if (!success || !validTicket(token)) return std::unexpected(kindError(errOther));
  return token;
}

void sendProgress(HttpClient& http, const std::string& origin, const std::string& ticket, int beat,
                  const std::string& status, const std::string& errorText) {
  if (ticket.empty()) return;
  json body = {{"token", ticket}, {"status", status}};
  if (beat >= 0) body["beat"] = beat;
  if (!errorText.empty()) body["error"] = errorText;
  // Progress reports to the website are advisory; the connection goes on
  // without them.
  (void)postAuth(http, origin, "/api/install/progress", body, "", 0);
}

Status checkRelayKey(HttpClient& http, const std::string& origin, const std::string& key) {
  HttpRequest req;
  req.method = "GET";
  req.url = origin + "/v1/models";
  req.headers.emplace_back("Authorization", "Bearer " + key);
  req.maxBody = kModelListReplyLimit;
  req.allowPartialBody = true;
  auto res = http.send(req);
  if (!res) return std::unexpected(classifyNet(res.error()));
  int status = res->status;
  if (status != 200) {
    if (status == 401 || status == 403) return std::unexpected(kindError(errExpired));
    if (networkStatus(status)) return std::unexpected(kindError(errNetwork));
    return std::unexpected(kindError(errOther));
  }
  auto other = [] { return std::unexpected(kindError(errOther)); };
  if (trimSpace(res->body).empty()) return other();
  json doc = json::parse(res->body, nullptr, false);
  if (doc.is_discarded()) return other();
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return other();
  bool success = true;
  auto s = doc.find("success");
  if (s != doc.end() && !s->is_null()) {
    if (!s->is_boolean()) return other();
    success = s->get<bool>();
  }
  if (!success) return other();
  if (auto e = doc.find("error"); e != doc.end() && !e->is_null()) return other();
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return other();
  if (!data->is_array()) return other();
  bool named = false;
  for (const auto& entry : *data) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return other();
    std::string id;
    if (!readText(entry, "id", id)) return other();
    if (!trimSpace(id).empty()) named = true;
  }
  if (!named) return other();
  return ok();
}

}  // namespace qv::runtime
