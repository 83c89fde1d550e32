// Where a desktop-app installer file comes from, besides the offline bundle:
// the service's override list (/client-dist/gui-mirrors.json), the
// desktop-app mirror and the Homebrew cask API with its mirror. These are
// the rules of each source; the tool manager fetches through them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "core/agent.h"

namespace qv::installer {

// One downloadable desktop-app release.
struct GUIRelease {
  std::string URL;
  std::string FallbackURL;
  std::string SHA256;
  std::string SHA1;
  std::string Version;
  std::string Format;  // "dmg" or "zip"
};

// The service's override list: agent -> platform key -> download URL.
using GUIOverrideList = std::map<std::string, std::map<std::string, std::string>>;

// The list a body gives: an object of agents, each an object of texts. A
// body of any other shape, or one that does not parse (such as one cut at
// the read limit), gives an empty list.
GUIOverrideList parseGUIOverrideList(std::string_view body);

// The platform key and default format of an agent's app: "mac" for claude,
// "mac-intel" for codex, both "dmg".
std::pair<std::string, std::string> guiPlatformKey(const std::string& goos, const std::string& arch,
                                                   core::Agent agent);

// The override release of an agent: the list's URL for key, white space
// trimmed, or for a "mac-" key the "mac" URL when that is empty; it must
// pass allowedOverrideMirrorURL. Format "zip" when the URL's path ends in
// ".zip" in any case, else defaultFormat.
std::optional<GUIRelease> pickOverrideRelease(const GUIOverrideList& list, core::Agent agent,
                                              const std::string& key,
                                              const std::string& defaultFormat);

// Where the desktop app's sources live; the build's settings by default.
struct GUISourceSettings {
  // The desktop-app mirror's https origins.
  std::string claudeMirror;
  std::string codexMirror;
  // The https origins of the cask API mirror and of the Homebrew cask API.
  std::string caskMirror;
  std::string caskAPI;
  // The proxy of the override list and its downloads; nullopt takes the
  // machine's (Platform::proxy).
  std::optional<ProxyConfig> proxy = std::nullopt;
  // The override list is fetched again after this long.
  std::chrono::milliseconds overrideFresh{std::chrono::seconds(300)};
  // One fetch of the override list takes at most this long.
  std::chrono::milliseconds overrideLimit{std::chrono::seconds(2)};
};
GUISourceSettings builtGUISourceSettings();

// The mirror's release of an agent's app: <origin>/latest/<platform key>.
GUIRelease mirrorGUIRelease(const std::string& goos, const std::string& arch, core::Agent agent,
                            const GUISourceSettings& settings);

// The cask documents of an agent in the order they are tried:
// <mirror>/homebrew-bottles/api/cask/<token>.json, then
// <api>/api/cask/<token>.json, the token being "chatgpt" for codex and
// "claude" for claude.
std::vector<std::string> caskURLs(core::Agent agent, const GUISourceSettings& settings);

// The release a cask document describes for an Intel Mac: the newest
// present variation of tahoe, sequoia, sonoma and ventura replaces the url,
// the digest and (when it has one) the version. Fails with
// "没有找到适合这台电脑的官方桌面版" for a URL off the download rules or no
// version, "官方清单暂未提供 Intel 桌面版" for an arm64 URL and
// "无效的桌面版校验信息" for a digest that is neither "no_check" nor 64
// characters long. The version is the part before the first ",".
Result<GUIRelease> caskGUIRelease(const Json& document);

// Whether the file begins like a zip: "PK", then 3, 5 or 7, then 4, 6 or 8.
bool isZIPFile(const std::string& path);

// The free space an agent's app needs: 3 GiB for codex, 1.5 GiB for claude.
std::uint64_t guiDiskNeed(core::Agent agent);

// The free space function of the disk check: folder -> free bytes.
using FreeDiskBytes = std::function<Result<std::int64_t>(const std::string& folder)>;

// Passes when freeBytes fails or reports at least the agent's need for
// folder; otherwise the disk failure of stage "verify", source "local",
// native code "0x80070070" and the cause "not enough disk space".
Status checkGUIDisk(core::Agent agent, const std::string& folder, const FreeDiskBytes& freeBytes);

}  // namespace qv::installer
