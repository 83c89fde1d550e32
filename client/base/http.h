// The engine's HTTP client interface. The libcurl implementation lives in
// http.cpp; tests substitute their own client or point it at a loopback server.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Bodies longer than this fail the call instead of being read whole.
  std::size_t maxBody = 16 * 1024 * 1024;
  // When true, a body that cannot be read whole once the status line and the
  // headers have arrived (longer than maxBody, the connection lost, the time
  // limit reached) is not a failure: the response carries the bytes read so
  // far and complete is false. Callers that decode the body then meet a
  // decode failure, which is what a reply cut short should be.
  bool allowPartialBody = false;
  // The whole exchange may take at least this long, even when the client's
  // own time limit is shorter. Zero keeps the client's limit.
  std::chrono::milliseconds minTimeout{0};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names lower-cased
  std::string body;
  // False when the body was cut short (see HttpRequest::allowPartialBody).
  bool complete = true;
  // The URL that produced this response, after any redirects followed.
  std::string url{};
  // Value of the first header of that (lower-case) name, or empty.
  std::string header(std::string_view name) const;
};

// A transport failure (no answer, time-out, refused redirect, body too long)
// is an Error; any HTTP status, 4xx and 5xx included, is a response.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) = 0;
};

// The proxy settings of the environment: HTTP_PROXY, HTTPS_PROXY and NO_PROXY,
// each in upper case or, when that is unset or empty, lower case.
struct ProxyConfig {
  std::string httpProxy{};
  std::string httpsProxy{};
  std::string noProxy{};
  static ProxyConfig fromEnvironment();
};

// How the libcurl client behaves for every request it sends.
struct CurlHttpOptions {
  // Limit for a whole exchange: connecting, every redirect and the last byte
  // of the body. Zero means no limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(8)};
  // When set (scheme://host[:port], no trailing slash), a redirect is followed
  // only when the new URL's scheme, "://" and host with its port, if any,
  // equal this text byte for byte; any other redirect fails the call with
  // "redirect rejected". When empty, redirects to any http or https URL are
  // followed.
  std::string redirectOrigin{};
  // Redirects followed in a row; one more fails the call with
  // "redirect rejected".
  int maxRedirects = 4;
  // Proxy settings; nullopt takes them from the environment of the process,
  // read once (systemProxyFor).
  std::optional<ProxyConfig> proxy = std::nullopt;
};

// Whether a redirect from fromUrl to location (absolute or relative) may be
// followed under the origin rule of CurlHttpOptions::redirectOrigin.
bool redirectAllowed(std::string_view origin, std::string_view fromUrl, std::string_view location);

// The libcurl client. Safe for concurrent use; connections are reused.
// Proxies come from the environment (systemProxyFor); loopback addresses and
// localhost never go through a proxy. No User-Agent header is added.
std::shared_ptr<HttpClient> newCurlHttpClient(CurlHttpOptions options = {});

// The proxy URL a request to url takes under config, or nullopt for a direct
// connection. https URLs use httpsProxy, http URLs httpProxy; NO_PROXY
// entries ("*", host names matching themselves and their subdomains,
// ".domain" matching subdomains only, IP addresses, CIDR ranges, each with an
// optional ":port") and localhost and loopback addresses go direct. A proxy
// value without a scheme is taken as http://. A malformed proxy value is an
// error.
Result<std::optional<std::string>> proxyFor(const ProxyConfig& config, std::string_view url);

// proxyFor with the environment as it was at the first call of the process.
Result<std::optional<std::string>> systemProxyFor(std::string_view url);

}  // namespace qv
