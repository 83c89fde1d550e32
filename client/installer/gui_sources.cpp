/*
 * Turns three kinds of source data into GUIRelease values for a desktop app: an override list
 * body, a mirror origin and a Homebrew cask document. parseGUIOverrideList builds the map that
 * pickOverrideRelease searches with a platform key and default format of the kind guiPlatformKey
 * returns, while mirrorGUIRelease asks for that pair itself. caskURLs names the documents and
 * caskGUIRelease reads one of them. Nothing here fetches or keeps state between calls; the only
 * contact with the machine is isZIPFile's read and the caller's free space function in
 * checkGUIDisk.
 */
#include "installer/gui_sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "base/build_config.h"
#include "base/curl_url.h"
#include "base/strings.h"
#include "installer/agent_vendor.h"
#include "installer/install_failure.h"
#include "installer/tool_download.h"

namespace qv::installer {
namespace {

bool endsWithZip(std::string_view path) { return asciiLower(path).ends_with(".zip"); }

// The path of a URL: what follows the authority, up to a query or fragment.
std::string urlPath(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return "";
  auto slash = url.find('/', start + 3);
  if (slash == std::string::npos) return "";
  auto end = url.find_first_of("?#", slash);
  return url.substr(slash, end == std::string::npos ? std::string::npos : end - slash);
}

// The desktop-app mirror's origin of an agent.
const std::string& mirrorOrigin(core::Agent agent, const GUISourceSettings& settings) {
  switch (agent) {
    case core::Agent::Claude:
      return settings.claudeMirror;
    case core::Agent::Codex:
      return settings.codexMirror;
  }
  // Reached only by a value outside the two cases, so that a reference into settings is returned
  // for those as well.
  return settings.claudeMirror;
}

}  // namespace

GUIOverrideList parseGUIOverrideList(std::string_view body) {
  auto json = parseJson(body);
  if (!json || !json->is_object()) return {};
  GUIOverrideList list;
  for (const auto& [agent, keys] : json->items()) {
    // One malformed agent or URL voids the whole list: entries already gathered are dropped with
    // it.
    if (!keys.is_object()) return {};
    auto& entry = list[agent];
    for (const auto& [key, url] : keys.items()) {
      if (!url.is_string()) return {};
      entry[key] = url.get<std::string>();
    }
  }
  return list;
}

std::pair<std::string, std::string> guiPlatformKey(const std::string&, const std::string&,
                                                   core::Agent agent) {
  return {std::string(agentVendor(agent).mirrorKey), "dmg"};
}

std::optional<GUIRelease> pickOverrideRelease(const GUIOverrideList& list, core::Agent agent,
                                              const std::string& key,
                                              const std::string& defaultFormat) {
  // The list names the agents by their words.
  auto entry = list.find(std::string(core::agentId(agent)));
  if (entry == list.end()) return std::nullopt;
  // A missing key and a blank value both come back empty, so both lead to the "mac" fallback
  // below.
  auto value = [&](const std::string& k) {
    auto it = entry->second.find(k);
    return it == entry->second.end() ? std::string() : trimmed(it->second);
  };
  std::string url = value(key);
  // Only an empty value falls back. A "mac-intel" URL that the rules refuse is not replaced by the
  // "mac" one.
  if (url.empty() && key.starts_with("mac-")) url = value("mac");
  if (!allowedOverrideMirrorURL(url)) return std::nullopt;
  GUIRelease release;
  release.URL = url;
  // Only the path decides, so "/app?name=a.zip" keeps defaultFormat.
  release.Format = parseUrl(url) && endsWithZip(urlPath(url)) ? "zip" : defaultFormat;
  return release;
}

GUISourceSettings builtGUISourceSettings() {
  GUISourceSettings s;
  s.claudeMirror = build::kDesktopMirrorClaude;
  s.codexMirror = build::kDesktopMirrorCodex;
  s.caskMirror = build::kCaskMirror;
  s.caskAPI = build::kCaskAPI;
  return s;
}

GUIRelease mirrorGUIRelease(const std::string& goos, const std::string& arch, core::Agent agent,
                            const GUISourceSettings& settings) {
  const auto key = guiPlatformKey(goos, arch, agent);
  GUIRelease release;
  // The origin is joined as it stands, so it must not end in a slash.
  release.URL = mirrorOrigin(agent, settings) + "/latest/" + key.first;
  release.Format = key.second;
  return release;
}

std::vector<std::string> caskURLs(core::Agent agent, const GUISourceSettings& settings) {
  const std::string token(agentVendor(agent).caskToken);
  return {settings.caskMirror + "/homebrew-bottles/api/cask/" + token + ".json",
          settings.caskAPI + "/api/cask/" + token + ".json"};
}

Result<GUIRelease> caskGUIRelease(const Json& document) {
  if (!document.is_object()) return fail("没有找到适合这台电脑的官方桌面版");
  std::string url = jsonString(document, "url");
  std::string digest = jsonString(document, "sha256");
  std::string version = jsonString(document, "version");
  if (auto variations = document.find("variations");
      variations != document.end() && variations->is_object()) {
    // Ordered from newest to oldest, and the first object found ends the search. Names are matched
    // whole, so "arm64_sonoma" is not taken for "sonoma".
    for (const char* name : {"tahoe", "sequoia", "sonoma", "ventura"}) {
      auto v = variations->find(name);
      if (v == variations->end() || !v->is_object()) continue;
      url = jsonString(*v, "url");
      digest = jsonString(*v, "sha256");
      // A variation without its own version keeps the document's, whereas the URL and digest are
      // replaced in any case.
      if (std::string own = jsonString(*v, "version"); !own.empty()) version = own;
      break;
    }
  }
  if (!allowedDownloadURL(url) || version.empty()) return fail("没有找到适合这台电脑的官方桌面版");
  // Checked after the variations, so an arm64 URL at the top level does no harm once an Intel
  // variation has replaced it.
  if (url.find("arm64") != std::string::npos) return fail("官方清单暂未提供 Intel 桌面版");
  // Must come before the length check, which would refuse this eight-character word.
  if (digest == "no_check") digest.clear();
  if (!digest.empty() && digest.size() != 64) return fail("无效的桌面版校验信息");
  GUIRelease release;
  release.URL = url;
  release.SHA256 = digest;
  // Without a comma, find gives npos and substr keeps the whole text.
  release.Version = version.substr(0, version.find(','));
  release.Format = url.find(".zip") != std::string::npos ? "zip" : "dmg";
  return release;
}

bool isZIPFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char b[4]{};
  ssize_t n = ::read(fd, b, sizeof b);
  ::close(fd);
  // A file shorter than four bytes or a failed read gives n other than 4, hence false.
  return n == 4 && b[0] == 'P' && b[1] == 'K' && (b[2] == 3 || b[2] == 5 || b[2] == 7) &&
         (b[3] == 4 || b[3] == 6 || b[3] == 8);
}

std::uint64_t guiDiskNeed(core::Agent agent) { return agentVendor(agent).appDiskNeed; }

Status checkGUIDisk(core::Agent agent, const std::string& folder, const FreeDiskBytes& freeBytes) {
  if (!freeBytes) return ok();
  auto free = freeBytes(folder);
  // Only a known shortage fails: an unknown or negative figure passes, and so does exactly the
  // needed amount.
  if (!free || *free < 0 || static_cast<std::uint64_t>(*free) >= guiDiskNeed(agent)) return ok();
  return std::unexpected(
      processFailure("verify", "local", "0x80070070", Error("not enough disk space")));
}

}  // namespace qv::installer
