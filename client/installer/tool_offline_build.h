// Building an offline bundle on a connected machine, for a machine that
// has no internet.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/http.h"
#include "base/result.h"
#include "installer/platform.h"
#include "installer/records.h"
#include "installer/tool_context.h"

namespace qv::installer {

// What an offline preparation runs on besides its folder.
struct OfflineBuild {
  // The machine that builds the bundle; never null.
  std::shared_ptr<const Platform> platform;
  // The sources and platform names of its manager; the preparation sets
  // the root, isolate and the downloader itself.
  ToolManagerOptions options{};
  // The downloader's HTTP client; newDownloadClient() with the platform's
  // proxies and CA file when null.
  std::shared_ptr<HttpClient> client{};
};

// Builds an offline bundle in dir, which must not exist yet: both agents'
// command-line tools installed into <dir>/tools by an isolated manager, the
// desktop-app installers (where the vendors ship desktop apps) in <dir>/gui,
// every link made a file and manifest.json listing the digest of every
// file. Any failure after dir was made removes it again.
Status PrepareOffline(std::stop_token stop, const std::string& dir, ProgressFn progress,
                      OfflineBuild build);

}  // namespace qv::installer
