#include "installer/tool_download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/curl_url.h"
#include "base/files.h"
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
  const std::string suffix = std::string(".").append(asciiLower(build::kDesktopMirrorDomain));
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

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMetadataLimit = 8 * 1024 * 1024;
constexpr auto kSmallRequestLimit = 20s;

std::unexpected<Error> cancelled() { return fail("download cancelled", &errCancelled); }

bool isRefusedAddress(const unsigned char* b, bool v4) {
  if (v4) {
    return b[0] == 127 || b[0] == 0 || (b[0] == 169 && b[1] == 254);
  }
  static const unsigned char zero[16] = {};
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, zero, 16) == 0 || std::memcmp(b, one, 16) == 0) return true;
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
}

// Up to six tries of once, 100 ms before the second and twice as long before
// each further one, for renameWithRetry and fileDigest; worthTrying, asked
// after a failed try, can end the tries early.
template <class Try, class WorthTrying>
auto withRetries(Try once, WorthTrying worthTrying) {
  auto result = once();
  auto wait = 100ms;
  for (int tries = 1; !result && tries < 6 && worthTrying(); ++tries) {
    std::this_thread::sleep_for(wait);
    wait *= 2;
    result = once();
  }
  return result;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Writes bytes to path with mode 0600, in place (the etag file beside a
// .part is rewritten by every attempt and read by the next).
Status writeSmallFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoText("open", path, errno));
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) return fail("write " + path + " failed");
  return qv::ok();
}

std::optional<CachedCard> parseCard(const std::string& text) {
  auto json = parseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  return CachedCard{jsonString(*json, "etag"), jsonString(*json, "sha256")};
}

std::string cardText(const CachedCard& card) {
  std::string out = "{\"etag\":";
  appendJsonString(out, card.etag);
  out += ",\"sha256\":";
  appendJsonString(out, card.sha256);
  out += "}";
  return out;
}

// A place of a gate, given back when the hold goes.
struct GateHold {
  DownloadGate* gate;
  ~GateHold() {
    if (gate) gate->leave();
  }
};

// How an attempt of file ended, for "transfer failed (%T)".
std::string failureKind(const Error& e) {
  if (e.is(errStalled)) return "stall";
  if (e.is(errRedirectRejected)) return "redirect rejected";
  if (e.is(errDownloadCutShort)) return "cut short";
  if (e.is(errTimedOut)) return "timeout";
  if (e.is(errAddressRefused)) return "address refused";
  return "transport failure";
}

std::string mb(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

}  // namespace

bool allowedConnectedAddress(const std::string& address) {
  std::string text = address;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  unsigned char b[16]{};
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(b, &a4, 4);
    return !isRefusedAddress(b, true);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  std::memcpy(b, &a6, 16);
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) return !isRefusedAddress(b + 12, true);
  return !isRefusedAddress(b, false);
}

std::shared_ptr<HttpClient> newDownloadClientWithAllow(UrlRule rule,
                                                       DownloadClientSettings settings) {
  CurlHttpOptions options;
  options.timeout = 0ms;
  options.maxRedirects = 4;
  options.redirectRule = std::move(rule);
  options.connectTimeout = 10s;
  options.headerTimeout = 15s;
  options.idleConnectionTimeout = 30s;
  options.proxy = std::move(settings.proxy);
  options.caFile = std::move(settings.caFile);
  if (settings.checkConnectedAddress) options.addressRule = allowedConnectedAddress;
  return newCurlHttpClient(std::move(options));
}

std::shared_ptr<HttpClient> newDownloadClient(DownloadClientSettings settings) {
  return newDownloadClientWithAllow(allowedDownloadURL, std::move(settings));
}

DownloadClientSettings machineDownloadSettings(const Platform& platform) {
  return DownloadClientSettings{.proxy = platform.proxy(), .caFile = platform.testCaFile()};
}

std::shared_ptr<HttpClient> newOverrideDownloadClient(DownloadClientSettings settings) {
  settings.checkConnectedAddress = true;
  return newDownloadClientWithAllow(allowedOverrideMirrorURL, std::move(settings));
}

struct DownloadGate::State {
  std::mutex mu;
  std::condition_variable_any cv;
  int free = 0;
};

DownloadGate::DownloadGate(int places) : state_(std::make_shared<State>()) {
  state_->free = places;
}

bool DownloadGate::enter(std::stop_token stop) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait(lock, stop, [&] { return state_->free > 0; })) return false;
  --state_->free;
  return true;
}

void DownloadGate::leave() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->free;
  }
  state_->cv.notify_one();
}

DownloadGate& DownloadShare::file(const std::string& path) {
  std::lock_guard lock(mu_);
  return files_.try_emplace(path, 1).first->second;
}

std::string downloadProgressText(std::uint64_t current, std::uint64_t total, std::uint64_t offset,
                                 double elapsedSeconds) {
  std::string text;
  if (total >= 1) {
    double pct = 100.0 * static_cast<double>(current) / static_cast<double>(total);
    long percent = std::clamp(static_cast<long>(pct), 0L, 100L);
    text =
        "正在下载：" + mb(current) + " / " + mb(total) + " MB（" + std::to_string(percent) + "%）";
  } else {
    text = "正在下载：" + mb(current) + " MB";
  }
  double speed = 0;
  if (elapsedSeconds > 0.05 && current >= offset)
    speed = static_cast<double>(current - offset) / elapsedSeconds / 1048576.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", speed);
  return text + " · " + buf + " MB/s";
}

struct ToolDownloader::Fresh {
  std::mutex mu;
  std::map<std::string, CachedCard> cards;
};

ToolDownloader::ToolDownloader(std::shared_ptr<HttpClient> client, std::string cache, UrlRule allow,
                               std::shared_ptr<DownloadShare> share,
                               std::chrono::milliseconds stall)
    : client_(std::move(client)),
      cache_(std::move(cache)),
      allow_(std::move(allow)),
      share_(std::move(share)),
      stall_(stall),
      fresh_(std::make_shared<Fresh>()) {}

Status ToolDownloader::metadata(std::stop_token stop, const std::string& url, Json& target) {
  if (!allow_(url)) return fail("download source rejected");
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", kUserAgent}};
  request.maxBody = kMetadataLimit;
  request.allowPartialBody = true;
  request.maxTimeout = kSmallRequestLimit;
  auto response = client_->send(request, stop);
  if (!response) return fail("installer download unavailable: metadata", &errDownloadUnavailable);
  if (response->status != 200)
    return fail(
        "installer download unavailable: metadata status " + std::to_string(response->status),
        &errDownloadUnavailable);
  // One value is read and whatever follows it is left alone.
  std::istringstream in(response->body);
  try {
    Json value;
    in >> value;
    target = std::move(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return qv::ok();
}

Result<std::string> ToolDownloader::text(std::stop_token stop, const std::string& url,
                                         std::size_t limit) {
  if (!allow_(url)) return fail("download source rejected");
  HttpRequest request;
  request.url = url;
  request.maxBody = limit;
  request.allowPartialBody = true;
  request.maxTimeout = kSmallRequestLimit;
  auto response = client_->send(request, stop);
  if (!response || response->status != 200)
    return fail(errDownloadUnavailable.name, &errDownloadUnavailable);
  return std::move(response->body);
}

namespace {

// One call of ToolDownloader::file in its steps: what the cache already
// holds (resume), one transfer into the .part file (stream), what its answer
// means (verify) and the finished file put in place (commit).
class FileFetch {
 public:
  FileFetch(HttpClient& client, std::string url, const std::string& path, std::string expected,
            const DownloadSource::Progress& progress, std::chrono::milliseconds stall,
            std::mutex& freshMu, std::map<std::string, CachedCard>& fresh)
      : client_(client),
        url_(std::move(url)),
        path_(path),
        part_(path + ".part"),
        etagFile_(part_ + ".etag"),
        expected_(asciiLower(expected)),
        progress_(progress),
        stall_(stall),
        freshMu_(freshMu),
        fresh_(fresh) {}

  // The file already in the cache, or a whole .part left by a killed
  // transfer, when it has the expected digest. Without one, the cached
  // file's card is read for the transfer's If-None-Match instead.
  std::optional<std::string> resume() {
    if (expected_.empty()) {
      loadCard();
      return std::nullopt;
    }
    if (hasExpected(path_)) {
      if (progress_) progress_("正在使用已校验的下载缓存……");
      return path_;
    }
    if (hasExpected(part_)) {
      // Its etag file would otherwise stay beside the finished file for good.
      if (renameWithRetry(part_, path_)) {
        ::unlink(etagFile_.c_str());
        return path_;
      }
    }
    return std::nullopt;
  }

  // One transfer into the .part file: resumed where an earlier one stopped
  // when its ETag is known, revalidated with the card's otherwise.
  Result<DownloadResult> stream(std::stop_token stop) {
    std::string etag = readFileText(etagFile_).value_or("");
    auto partSize = fileSize(part_);
    const bool resume = partSize && !etag.empty();

    HttpHeaders headers{{"User-Agent", kUserAgent}};
    if (!resume && expected_.empty() && !card_.etag.empty())
      headers.emplace_back("If-None-Match", card_.etag);
    if (resume && *partSize > 0) headers.emplace_back("If-Range", etag);

    std::string responseEtag;
    std::uint64_t writeOffset = 0;
    std::uint64_t total = 0;
    using clock = std::chrono::steady_clock;
    clock::time_point started{}, lastReport{};
    bool reported = false;
    DownloadRequest request{
        .url = url_,
        .headers = headers,
        .path = part_,
        .resume = resume,
        .sha256 = expected_,
        .progress =
            [&](std::uint64_t received, std::optional<std::uint64_t>) {
              auto now = clock::now();
              if (reported && now - lastReport < 300ms) return;
              reported = true;
              lastReport = now;
              if (!progress_) return;
              double elapsed = std::chrono::duration<double>(now - started).count();
              progress_(downloadProgressText(received, total, writeOffset, elapsed));
            },
        .onBodyStart =
            [&](int, const HttpHeaders& h, std::uint64_t offset) {
              writeOffset = offset;
              for (const auto& [name, value] : h) {
                if (name == "etag" && responseEtag.empty()) responseEtag = value;
                if (name == "content-length" && !value.empty() && value.size() < 20 &&
                    std::all_of(value.begin(), value.end(), ::isdigit))
                  total = std::stoull(value) + offset;
              }
              (void)writeSmallFile(etagFile_, responseEtag);
              started = clock::now();
            },
        .stallTimeout = stall_,
        // Every use of a cached file checks its digest first (against the
        // expected one or the card's), so a file torn by a crash is fetched
        // again rather than trusted; no flush is needed.
        .sync = false};
    return client_.download(request, stop);
  }

  // What one transfer's answer means: the file's path or a failure that no
  // second try would mend (done), or the reason to try again (retryKind);
  // uncounted when the cached file went away after it was revalidated, so
  // that the whole fetch does not cost an attempt.
  struct Verdict {
    std::optional<Result<std::string>> done;
    std::string retryKind;
    bool uncounted = false;
    static Verdict finished(Result<std::string> result) {
      Verdict v;
      v.done = std::move(result);
      return v;
    }
    static Verdict retry(std::string kind) {
      Verdict v;
      v.retryKind = std::move(kind);
      return v;
    }
  };
  Verdict verify(const Result<DownloadResult>& result) {
    if (!result) {
      const Error& e = result.error();
      if (e.is(errDownloadRange)) return Verdict::finished(fail("invalid download range"));
      if (e.is(errDigestMismatch)) {
        ::unlink(part_.c_str());
        ::unlink(etagFile_.c_str());
        return Verdict::finished(fail("下载文件校验失败，请重新下载"));
      }
      if (e.is(errCancelled)) return Verdict::finished(cancelled());
      // A .part that cannot be opened is no network failure worth a second try.
      if (e.is(errDownloadFile)) return Verdict::finished(std::unexpected(e));
      // Nor is a full disk: its text is what tells the user to free space.
      if (lacksSpace(e)) return Verdict::finished(std::unexpected(e));
      return Verdict::retry(failureKind(e));
    }
    if (result->status == 304 && !card_.etag.empty()) {
      if (isRegularFile(path_)) {
        if (progress_) progress_("正在使用已校验的官方安装包缓存……");
        return Verdict::finished(path_);
      }
      // The cached file went away after it was checked: fetch it whole.
      card_.etag.clear();
      Verdict again;
      again.uncounted = true;
      return again;
    }
    if (result->status != 200 && result->status != 206)
      return Verdict::retry("HTTP " + std::to_string(result->status));
    return Verdict::finished(commit(*result));
  }

 private:
  // The card of the cached file, trusted only while the file still has its
  // digest: a 304 for a card whose file is gone or changed would hand out a
  // path that holds something else or nothing.
  void loadCard() {
    if (auto text = readFileText(path_ + ".json")) card_ = parseCard(*text).value_or(CachedCard{});
    auto digest = fileDigest(path_);
    bool computed = digest.has_value();
    std::string sum = computed ? *digest : std::string();
    if (!computed && isRegularFile(path_)) {
      std::lock_guard guard(freshMu_);
      if (auto it = fresh_.find(path_); it != fresh_.end() && it->second == card_) {
        sum = card_.sha256;
        computed = true;
      }
    }
    if (!computed || sum != card_.sha256) card_.etag.clear();
  }

  bool hasExpected(const std::string& file) const {
    auto sum = sha256FileHex(file);
    return sum && *sum == expected_;
  }

  // The whole .part becomes the cached file; without an expected digest its
  // card is written beside it and remembered for this process.
  Result<std::string> commit(const DownloadResult& result) {
    QV_TRY(renameWithRetry(part_, path_));
    if (expected_.empty()) {
      // The digest was taken while the bytes were written; it is the one
      // fileDigest would give.
      CachedCard fresh{std::string(), result.sha256};
      for (const auto& [name, value] : result.headers)
        if (name == "etag") {
          fresh.etag = value;
          break;
        }
      // The card is checked against the file's digest before each use, so a
      // card lost to a power cut only costs a full download. It is not
      // flushed: that would make the file system write out the whole
      // download first, which takes about as long as the transfer itself.
      (void)writePrivateFile(path_ + ".json", cardText(fresh), WriteFlush::kNone);
      std::lock_guard guard(freshMu_);
      fresh_[path_] = fresh;
    }
    ::unlink(etagFile_.c_str());
    return path_;
  }

  HttpClient& client_;
  std::string url_;
  std::string path_;
  std::string part_;
  std::string etagFile_;
  std::string expected_;  // lower case; empty when none is expected
  const DownloadSource::Progress& progress_;
  std::chrono::milliseconds stall_;
  std::mutex& freshMu_;
  std::map<std::string, CachedCard>& fresh_;
  CachedCard card_;
};

}  // namespace

Result<std::string> ToolDownloader::file(std::stop_token stop, const std::string& url,
                                         const std::string& expected, const Progress& progress) {
  if (!allow_(url)) return fail("download source rejected");
  const std::string path = cache_ + "/" + sha256Hex(url);

  GateHold lock{&share_->file(path)};
  if (!lock.gate->enter(stop)) {
    lock.gate = nullptr;
    return cancelled();
  }
  GateHold slot{&share_->slots()};
  if (!slot.gate->enter(stop)) {
    slot.gate = nullptr;
    return cancelled();
  }
  QV_TRY(makePrivateDirs(cache_));

  FileFetch fetch(*client_, url, path, expected, progress, stall_, fresh_->mu, fresh_->cards);
  if (auto ready = fetch.resume()) return *ready;
  std::string lastKind;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (stop.stop_requested()) return cancelled();
    auto verdict = fetch.verify(fetch.stream(stop));
    if (verdict.done) return std::move(*verdict.done);
    if (verdict.uncounted) {
      --attempt;
      continue;
    }
    lastKind = std::move(verdict.retryKind);
  }
  if (stop.stop_requested()) return cancelled();
  return fail("installer download unavailable: transfer failed (" + lastKind + ")",
              &errDownloadUnavailable);
}

Status renameWithRetry(const std::string& from, const std::string& to) {
  return withRetries(
      [&]() -> Status {
        if (::rename(from.c_str(), to.c_str()) != 0) return fail(errnoText("rename", from, errno));
        return qv::ok();
      },
      [] { return true; });
}

Result<std::string> fileDigestOnce(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoText("open", path, errno));
  Sha256 digest;
  std::string buf(1 << 17, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(errnoText("read", path, err));
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return digest.finishHex();
}

Result<std::string> fileDigest(const std::string& path) {
  // A file that is gone will not come back by waiting.
  return withRetries([&] { return fileDigestOnce(path); }, [&] { return pathExists(path); });
}

}  // namespace qv::installer
