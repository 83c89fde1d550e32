// The installer's download rules: which URLs may be fetched at all, for the
// tool manager's downloader and for URLs from the service's override list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "installer/download_source.h"
#include "installer/platform.h"

namespace qv::installer {

// The User-Agent of every request the installer makes.
inline constexpr char kUserAgent[] = "Quorvantix-Installer/0.2";

// A source that is unreachable or gave no usable answer.
inline const Sentinel errDownloadUnavailable{"installer download unavailable"};
// Something the install needs is not available.
inline const Sentinel errPrerequisiteUnavailable{"installer prerequisite unavailable"};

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

// A URL rule: whether the URL text may be fetched.
using UrlRule = std::function<bool(const std::string& url)>;

// Whether an override-list download may use a connection to this address
// (the numeric address libcurl connected to): loopback, unspecified and
// link-local addresses, also written as IPv4-mapped IPv6, are refused, as
// is text that is no address. Private ranges such as 10.x are allowed.
bool allowedConnectedAddress(const std::string& address);

// What a download client may be given besides its URL rule.
struct DownloadClientSettings {
  // The proxies of every request; the default sends every request direct.
  ProxyConfig proxy{};
  // CA file trusted instead of the system store; empty keeps the system
  // store.
  std::string caFile{};
  // Asks allowedConnectedAddress for every direct connection, on every hop.
  bool checkConnectedAddress = false;
};

// The HTTP client of the downloaders: redirects followed by hand while the
// chain holds fewer than 5 requests and the new URL passes rule (otherwise
// "redirect rejected"), 10 s to connect with the TLS handshake, 15 s to the
// response headers, idle connections dropped after 30 s, no overall limit.
std::shared_ptr<HttpClient> newDownloadClientWithAllow(UrlRule rule,
                                                       DownloadClientSettings settings = {});
// The same with allowedDownloadURL.
std::shared_ptr<HttpClient> newDownloadClient(DownloadClientSettings settings);
// The settings of the machine the platform describes: its proxies and its
// CA file.
DownloadClientSettings machineDownloadSettings(const Platform& platform);
// The client of override-list downloads: allowedOverrideMirrorURL, and the
// address connected to checked on every hop.
std::shared_ptr<HttpClient> newOverrideDownloadClient(DownloadClientSettings settings = {});

// A counting gate whose waits end early when a stop is requested.
class DownloadGate {
 public:
  explicit DownloadGate(int places);
  // False when the stop came first; then no place is held.
  bool enter(std::stop_token stop);
  void leave();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the downloaders of one engine share: three transfer places, and one
// gate per cache file, so that downloaders that share a cache folder never
// fill one .part file at the same time. The engine makes one and hands it
// to every downloader it makes; tests make their own.
class DownloadShare {
 public:
  DownloadShare() = default;
  DownloadShare(const DownloadShare&) = delete;
  DownloadShare& operator=(const DownloadShare&) = delete;

  // The transfer places.
  DownloadGate& slots() { return slots_; }
  // The gate of one cache file, made on its first use and kept.
  DownloadGate& file(const std::string& path);

 private:
  DownloadGate slots_{3};
  std::mutex mu_;
  std::map<std::string, DownloadGate> files_;
};

// What is remembered of a file fetched without an expected digest.
struct CachedCard {
  std::string etag;
  std::string sha256;
  bool operator==(const CachedCard&) const = default;
};

// The progress text of a transfer: current and total bytes (total 0 when
// unknown), the bytes kept from before (the write offset) and the seconds
// since the body began to be read.
std::string downloadProgressText(std::uint64_t current, std::uint64_t total, std::uint64_t offset,
                                 double elapsedSeconds);

// Fetches metadata, small texts and cached files under one URL rule: the
// download source of the tool manager.
class ToolDownloader final : public DownloadSource {
 public:
  // share is what the downloader shares with the engine's others; never
  // null. stall is how long a transfer may receive nothing before its
  // attempt fails.
  ToolDownloader(std::shared_ptr<HttpClient> client, std::string cache, UrlRule allow,
                 std::shared_ptr<DownloadShare> share,
                 std::chrono::milliseconds stall = std::chrono::seconds(30));

  // One JSON value from the first 8 MiB of a 200 answer; 20 s in all.
  Status metadata(std::stop_token stop, const std::string& url, Json& target) override;
  // The first limit bytes of a 200 answer; 20 s in all.
  Result<std::string> text(std::stop_token stop, const std::string& url,
                           std::size_t limit) override;
  // The path of the URL's file in the cache: checked against expected (hex
  // SHA-256, any case) when given, otherwise revalidated with its ETag;
  // interrupted transfers resume. Transfers of one cache path run one at a
  // time across the downloaders of the share.
  Result<std::string> file(std::stop_token stop, const std::string& url,
                           const std::string& expected, const Progress& progress) override;

  const std::string& cache() const { return cache_; }

 private:
  std::shared_ptr<HttpClient> client_;
  std::string cache_;
  UrlRule allow_;
  std::shared_ptr<DownloadShare> share_;
  std::chrono::milliseconds stall_;
  struct Fresh;
  std::shared_ptr<Fresh> fresh_;
};

// rename, tried six times with waits of 0.1, 0.2, 0.4, 0.8 and 1.6 s.
Status renameWithRetry(const std::string& from, const std::string& to);
// The file's SHA-256 as lower-case hex; a missing file fails at once, other
// failures are tried six times as renameWithRetry does.
Result<std::string> fileDigest(const std::string& path);
Result<std::string> fileDigestOnce(const std::string& path);

}  // namespace qv::installer
