// What the installer fetches through: JSON documents, small texts and
// cached, verified files. The downloader implements it; a build without one
// uses a source that refuses every fetch as unavailable.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv::installer {

class DownloadSource {
 public:
  using Progress = std::function<void(const std::string& text)>;
  virtual ~DownloadSource() = default;

  // One JSON document into target.
  virtual Status metadata(std::stop_token stop, const std::string& url, Json& target) = 0;
  // The first limit bytes of a small body.
  virtual Result<std::string> text(std::stop_token stop, const std::string& url,
                                   std::size_t limit) = 0;
  // A local file of the URL's bytes; with expected (hex SHA-256) given, one
  // whose digest was checked against it.
  virtual Result<std::string> file(std::stop_token stop, const std::string& url,
                                   const std::string& expected, const Progress& progress) = 0;
};

// A source that answers every fetch with "installer download unavailable".
std::shared_ptr<DownloadSource> unavailableDownloads();

}  // namespace qv::installer
