// The proxy choice of one request: which of the machine's proxies a URL
// takes, with the NO_PROXY rules and the loopback addresses that always go
// direct.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/machine_env.h"
#include "base/result.h"

namespace qv {

// The proxy URL a request to url takes under config, or nullopt for a direct
// connection. https URLs use httpsProxy, http URLs httpProxy; NO_PROXY
// entries ("*", host names matching themselves and their subdomains,
// ".domain" matching subdomains only, IP addresses, CIDR ranges, each with an
// optional ":port") and localhost and loopback addresses go direct. A proxy
// value without a scheme is taken as http://. A malformed proxy value is an
// error.
Result<std::optional<std::string>> proxyFor(const ProxyConfig& config, std::string_view url);

}  // namespace qv
