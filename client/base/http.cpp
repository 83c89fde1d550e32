#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/strings.h"

namespace qv {

namespace {

std::string trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The parts of a URL that the redirect and proxy rules look at, as libcurl's
// own parser sees them.
struct UrlParts {
  std::string url;     // the whole URL, normalised by libcurl
  std::string scheme;  // lower case
  std::string host;    // IPv6 addresses keep their brackets
  std::string port;    // only when the URL names one
};

class CurlUrl {
 public:
  CurlUrl() : h_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(h_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  bool set(const std::string& url) {
    return curl_url_set(h_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  std::string get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h_, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
  UrlParts parts() const {
    return UrlParts{get(CURLUPART_URL), asciiLower(get(CURLUPART_SCHEME)), get(CURLUPART_HOST),
                    get(CURLUPART_PORT)};
  }

 private:
  CURLU* h_;
};

std::optional<UrlParts> parseUrl(const std::string& url) {
  CurlUrl u;
  if (!u.set(url)) return std::nullopt;
  return u.parts();
}

// Resolves a Location header against the URL it came with.
std::optional<UrlParts> resolveUrl(const std::string& base, const std::string& location) {
  CurlUrl u;
  if (!u.set(base)) return std::nullopt;
  if (!u.set(location)) return std::nullopt;
  return u.parts();
}

// The redirect rule: http or https, and, when an origin is set, scheme "://"
// host and the port the URL names equal to it byte for byte.
bool originMatches(std::string_view origin, const UrlParts& next) {
  if (next.scheme != "http" && next.scheme != "https") return false;
  if (origin.empty()) return true;
  std::string target = next.scheme + "://" + next.host + (next.port.empty() ? "" : ":" + next.port);
  return target == origin;
}

// An IPv4 or IPv6 address in network byte order (16 bytes; IPv4 as mapped).
struct IpAddr {
  unsigned char b[16]{};
  bool v4 = false;
};

std::optional<IpAddr> parseIp(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  IpAddr ip;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    std::memcpy(ip.b, &a6, 16);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b, mapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IpAddr& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b, one, 16) == 0;
}

bool sameIp(const IpAddr& a, const IpAddr& b) { return std::memcmp(a.b, b.b, 16) == 0; }

bool inCidr(const IpAddr& ip, const IpAddr& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.b[i] & mask) != (net.b[i] & mask)) return false;
  }
  return true;
}

// "host:port", "[v6]:port" or "host" split in two.
std::pair<std::string, std::string> splitHostPort(const std::string& s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return {s, ""};
    std::string host = s.substr(0, close + 1);
    if (close + 1 < s.size() && s[close + 1] == ':') return {host, s.substr(close + 2)};
    return {host, ""};
  }
  auto colon = s.rfind(':');
  if (colon != std::string::npos && s.find(':') == colon) return {s.substr(0, colon), s.substr(colon + 1)};
  return {s, ""};
}

// True when NO_PROXY sends a request to host:port direct.
bool bypassed(const std::string& noProxy, std::string host, const std::string& port) {
  host = asciiLower(trimmed(host));
  auto ip = parseIp(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = asciiLower(trimmed(std::string_view(noProxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIp(entry.substr(0, slash));
      std::string bitsText = entry.substr(slash + 1);
      if (net && ip && !bitsText.empty() && bitsText.size() <= 3 &&
          std::all_of(bitsText.begin(), bitsText.end(), ::isdigit)) {
        int bits = std::stoi(bitsText);
        int maxBits = net->v4 ? 32 : 128;
        if (bits <= maxBits && net->v4 == ip->v4 && inCidr(*ip, *net, net->v4 ? bits + 96 : bits)) return true;
      }
      continue;
    }
    auto [ehost, eport] = splitHostPort(entry);
    if (auto eip = parseIp(ehost)) {
      if (ip && sameIp(*ip, *eip) && (eport.empty() || eport == port)) return true;
      continue;
    }
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    bool matchHost = false;
    if (ehost.empty()) continue;
    if (ehost.front() != '.') {
      matchHost = true;
      ehost = "." + ehost;
    }
    if ((host.ends_with(ehost) || (matchHost && host == ehost.substr(1))) && (eport.empty() || eport == port))
      return true;
  }
  return false;
}

std::string envAny(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lowerName);
  return v != nullptr ? std::string(v) : std::string();
}

// One pooled easy handle per request in flight; a returned handle keeps its
// connection cache, so later requests reuse open connections.
class HandlePool {
 public:
  ~HandlePool() {
    for (CURL* h : free_) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        CURL* h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    if (free_.size() < 8) {
      free_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> free_;
};

struct Transfer {
  HttpResponse response;
  std::size_t maxBody = 0;
  bool overLimit = false;
  bool headersDone = false;
  std::stop_token stop;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::size_t room = t->maxBody - std::min(t->maxBody, t->response.body.size());
  if (len > room) {
    t->response.body.append(data, room);
    t->overLimit = true;
    return 0;  // stops the transfer: nothing beyond the limit is read
  }
  t->response.body.append(data, len);
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (100) or proxy CONNECT reply came first.
    t->response.headers.clear();
    t->headersDone = false;
    auto sp = line.find(' ');
    t->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    if (t->response.status >= 200) t->headersDone = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response.headers.emplace_back(asciiLower(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpOptions options) : options_(std::move(options)) { globalInit(); }

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop) override {
    using clock = std::chrono::steady_clock;
    auto limit = options_.timeout;
    if (limit.count() > 0 && request.minTimeout > limit) limit = request.minTimeout;
    const bool bounded = limit.count() > 0;
    const auto deadline = clock::now() + limit;

    std::string method = request.method.empty() ? "GET" : request.method;
    std::string body = request.body;
    std::string url = request.url;
    HttpHeaders headers = request.headers;
    for (int sent = 0;; ++sent) {
      long remaining = 0;
      if (bounded) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return fail("request timed out");
        remaining = static_cast<long>(left);
      }
      auto one = once(method, url, headers, body, request, remaining, stop);
      if (!one) return one;
      int status = one->status;
      bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      std::string location = one->header("location");
      if (!redirect || location.empty()) return one;

      // Redirects are followed here, not by libcurl, so that the origin rule
      // and the count are ours.
      if (sent + 1 > options_.maxRedirects) return fail("redirect rejected: too many redirects");
      auto next = resolveUrl(url, location);
      if (!next || !originMatches(options_.redirectOrigin, *next)) return fail("redirect rejected");
      url = next->url;
      if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
        std::erase_if(headers, [](const auto& h) {
          auto n = asciiLower(h.first);
          return n == "content-type" || n == "content-length";
        });
      }
    }
  }

 private:
  Result<HttpResponse> once(const std::string& method, const std::string& url, const HttpHeaders& headers,
                            const std::string& body, const HttpRequest& request, long timeoutMs,
                            std::stop_token stop) {
    auto proxy = options_.proxy ? proxyFor(*options_.proxy, url) : systemProxyFor(url);
    if (!proxy) return std::unexpected(proxy.error());

    CURL* h = pool_.take();
    if (h == nullptr) return fail("http client unavailable");
    struct Giver {
      HandlePool& pool;
      CURL* h;
      ~Giver() { pool.give(h); }
    } giver{pool_, h};

    Transfer t;
    t.maxBody = request.maxBody;
    t.stop = stop;
    t.response.url = url;
    char errbuf[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add = [&](const std::string& line) {
      curl_slist* n = curl_slist_append(list.get(), line.c_str());
      if (n != nullptr) {
        (void)list.release();
        list.reset(n);
      }
    };
    for (const auto& [name, value] : headers) add(name + ": " + value);
    // libcurl would otherwise wait for "100 Continue" before larger bodies.
    add("Expect:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // An explicit empty proxy turns libcurl's own environment lookup off; the
    // choice is made by systemProxyFor.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->has_value() ? proxy->value().c_str() : "");
    if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);

    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) return std::move(t.response);
    if (t.overLimit && request.allowPartialBody) {
      t.response.complete = false;
      return std::move(t.response);
    }
    if (t.overLimit) return fail("response body too long");
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("request cancelled");
    if (t.headersDone && request.allowPartialBody && rc != CURLE_ABORTED_BY_CALLBACK) {
      t.response.complete = false;
      return std::move(t.response);
    }
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail("request timed out: " + text);
    return fail("request failed: " + text);
  }

  CurlHttpOptions options_;
  HandlePool pool_;
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  std::string want = asciiLower(name);
  for (const auto& [n, v] : headers)
    if (n == want) return v;
  return {};
}

bool redirectAllowed(std::string_view origin, std::string_view fromUrl, std::string_view location) {
  auto next = resolveUrl(std::string(fromUrl), std::string(location));
  return next && originMatches(origin, *next);
}

std::shared_ptr<HttpClient> newCurlHttpClient(CurlHttpOptions options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

ProxyConfig ProxyConfig::fromEnvironment() {
  return ProxyConfig{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                     envAny("NO_PROXY", "no_proxy")};
}

Result<std::optional<std::string>> proxyFor(const ProxyConfig& config, std::string_view url) {
  auto parts = parseUrl(std::string(url));
  if (!parts) return std::optional<std::string>();
  const std::string& proxy = parts->scheme == "https" ? config.httpsProxy
                             : parts->scheme == "http" ? config.httpProxy
                                                       : std::string();
  if (trimmed(proxy).empty()) return std::optional<std::string>();

  std::string host = asciiLower(parts->host);
  std::string port = parts->port.empty() ? (parts->scheme == "https" ? "443" : "80") : parts->port;
  if (host == "localhost") return std::optional<std::string>();
  if (auto ip = parseIp(host); ip && isLoopback(*ip)) return std::optional<std::string>();
  if (bypassed(config.noProxy, host, port)) return std::optional<std::string>();

  std::string value = trimmed(proxy);
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto p = parseUrl(value);
  // The value may carry a user name and password, so it is never quoted.
  if (!p || p->host.empty()) return fail("invalid proxy address");
  if (p->scheme != "http" && p->scheme != "https" && p->scheme != "socks5" && p->scheme != "socks5h")
    return fail("invalid proxy address: unsupported scheme");
  return std::optional<std::string>(value);
}

Result<std::optional<std::string>> systemProxyFor(std::string_view url) {
  static const ProxyConfig config = ProxyConfig::fromEnvironment();
  return proxyFor(config, url);
}

}  // namespace qv
