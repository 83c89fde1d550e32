#include "base/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "base/curl_url.h"
#include "base/strings.h"

namespace qv {
namespace {

// An IPv4 or IPv6 address in network byte order (16 bytes; IPv4 as mapped).
struct IpAddr {
  unsigned char b[16]{};
  bool v4 = false;
};

std::optional<IpAddr> parseIp(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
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
  if (colon != std::string::npos && s.find(':') == colon)
    return {s.substr(0, colon), s.substr(colon + 1)};
  return {s, ""};
}

// True when NO_PROXY sends a request to host:port direct.
bool bypassed(const std::string& noProxy, std::string host, const std::string& port) {
  host = asciiLower(trimSpace(host));
  auto ip = parseIp(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry =
        asciiLower(trimSpace(std::string_view(noProxy).substr(start, comma - start)));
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
        if (bits <= maxBits && net->v4 == ip->v4 && inCidr(*ip, *net, net->v4 ? bits + 96 : bits))
          return true;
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
    if ((host.ends_with(ehost) || (matchHost && host == ehost.substr(1))) &&
        (eport.empty() || eport == port))
      return true;
  }
  return false;
}

}  // namespace

Result<std::optional<std::string>> proxyFor(const ProxyConfig& config, std::string_view url) {
  auto parts = parseUrl(std::string(url));
  if (!parts) return std::optional<std::string>();
  const std::string& proxy = parts->scheme == "https"  ? config.httpsProxy
                             : parts->scheme == "http" ? config.httpProxy
                                                       : std::string();
  if (trimSpace(proxy).empty()) return std::optional<std::string>();

  std::string host = asciiLower(parts->host);
  std::string port = parts->port.empty() ? (parts->scheme == "https" ? "443" : "80") : parts->port;
  if (host == "localhost") return std::optional<std::string>();
  if (auto ip = parseIp(host); ip && isLoopback(*ip)) return std::optional<std::string>();
  if (bypassed(config.noProxy, host, port)) return std::optional<std::string>();

  std::string value(trimSpace(proxy));
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto p = parseUrl(value);
  // The value may carry a user name and password, so it is never quoted.
  if (!p || p->host.empty()) return fail("invalid proxy address");
  if (p->scheme != "http" && p->scheme != "https" && p->scheme != "socks5" &&
      p->scheme != "socks5h")
    return fail("invalid proxy address: unsupported scheme");
  return std::optional<std::string>(value);
}

}  // namespace qv
