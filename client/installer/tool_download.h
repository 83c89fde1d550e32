// The installer's download rules: which URLs may be fetched at all, for the
// tool manager's downloader and for URLs from the service's override list.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv::installer {

// The 19 host names the installer downloads from (a build setting), lower
// case.
std::span<const char* const> downloadHosts();

// A host under the desktop-app mirror's domain whose one label before it
// begins with "claudeapp" or "codexapp" (the bare labels count).
bool isBriskLanternSubdomain(std::string_view host);

// The general URL rule: https, no user information, no port (not even 443),
// no fragment, and a host of downloadHosts or a desktop-app mirror subdomain.
bool allowedDownloadURL(const std::string& url);

// The rule for URLs from the service's override list: the same form as
// allowedDownloadURL, any host except an empty one, "localhost", "::1" and
// the 127.x addresses.
bool allowedOverrideMirrorURL(const std::string& url);

}  // namespace qv::installer
