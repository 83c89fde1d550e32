#include "installer/tool_download.h"

#include <algorithm>
#include <optional>

#include "base/build_config.h"
#include "base/http.h"
#include "base/strings.h"

namespace qv::installer {
namespace {

// The host of a URL that has the form both rules ask for (https, no user
// information, no port, no fragment), lower case and without the brackets of
// an IPv6 address; nullopt for any other text. The form is read from the
// text itself as well as from libcurl's parse, so an empty user ("@host") or
// an empty or default port counts too, and the host must be the one libcurl
// would connect to.
std::optional<std::string> plainHttpsHost(const std::string& url) {
  auto parts = parseUrl(url);
  if (!parts || parts->scheme != "https" || !parts->port.empty()) return std::nullopt;
  auto start = url.find("://");
  if (start == std::string::npos) return std::nullopt;
  start += 3;
  auto end = url.find_first_of("/?#", start);
  std::string_view authority(url.data() + start,
                             (end == std::string::npos ? url.size() : end) - start);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  // What follows an IPv6 address's closing bracket, or the whole name.
  auto rest = authority.starts_with("[")
                  ? authority.substr(std::min(authority.find(']'), authority.size()))
                  : authority;
  if (rest.find(':') != std::string_view::npos) return std::nullopt;
  // A host libcurl reads differently from its text (an address in another
  // notation, an empty one it fills in) is not taken.
  if (asciiLower(authority) != asciiLower(parts->host)) return std::nullopt;
  if (auto hash = url.find('#'); hash != std::string::npos && hash + 1 < url.size())
    return std::nullopt;
  std::string host = asciiLower(parts->host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::span<const char* const> downloadHosts() { return build::kDownloadHosts; }

bool isBriskLanternSubdomain(std::string_view rawHost) {
  std::string host = asciiLower(rawHost);
  std::string suffix = "." + asciiLower(build::kDesktopMirrorDomain);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  std::string_view label(host.data(), host.size() - suffix.size());
  if (label.find('.') != std::string_view::npos) return false;
  return label.starts_with("claudeapp") || label.starts_with("codexapp");
}

bool allowedDownloadURL(const std::string& url) {
  auto host = plainHttpsHost(url);
  if (!host) return false;
  auto hosts = downloadHosts();
  return std::find(hosts.begin(), hosts.end(), *host) != hosts.end() ||
         isBriskLanternSubdomain(*host);
}

bool allowedOverrideMirrorURL(const std::string& url) {
  auto host = plainHttpsHost(url);
  return host && !host->empty() && *host != "localhost" && !host->starts_with("127.") &&
         *host != "::1";
}

}  // namespace qv::installer
