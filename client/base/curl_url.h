// libcurl's reading of a URL: the parts that the redirect, proxy, download
// and redaction rules judge, taken from the parser of the library that will
// make the request, so a rule never judges a host other than the one libcurl
// connects to. (Deep links and update addresses are read the way a browser
// reads them instead: base/url.h.)
#pragma once

#include <optional>
#include <string>

namespace qv {

// The parts of a URL that the redirect, proxy and download rules look at,
// as libcurl's own parser sees them.
struct UrlParts {
  std::string url;     // the whole URL, normalised by libcurl
  std::string scheme;  // lower case
  std::string host;    // IPv6 addresses keep their brackets
  std::string port;    // only when the URL names one
};

// The URL's parts, or nullopt when libcurl does not take it as a URL.
std::optional<UrlParts> parseUrl(const std::string& url);

// The URL without its user information, query and fragment, as libcurl
// prints it again; nullopt when libcurl does not take it as a URL.
std::optional<std::string> urlWithoutSecrets(const std::string& url);

// location (absolute or relative) resolved against base, as libcurl
// follows it; nullopt when either is not a URL to libcurl.
std::optional<UrlParts> resolveUrl(const std::string& base, const std::string& location);

}  // namespace qv
