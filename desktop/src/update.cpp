#include "update.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/build_config.h"
#include "desktop/app_config.h"
#include "service_origin.h"
#include "url.h"

namespace qv::desktop {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxFeedBytes = std::size_t{1} << 20;
constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t{2} << 30;
constexpr int kMaxEntries = 20000;

// ---- semantic versions -------------------------------------------------

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  return std::stoull(std::string(s));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

bool identifier_ok(std::string_view id, bool pre) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  return !(pre && numeric(id) && id.size() > 1 && id[0] == '0');
}

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto id : split(core.substr(plus + 1), '.'))
      if (!identifier_ok(id, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  SemVer v;
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split(core.substr(dash + 1), '.')) {
      if (!identifier_ok(id, true)) return std::nullopt;
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// ---- base64 and minisign --------------------------------------------------

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::once_flag g_init_once;
bool g_init_ok = false;

bool init_libraries() {
  std::call_once(g_init_once, [] {
    g_init_ok = sodium_init() >= 0 && curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return g_init_ok;
}

// ---- HTTP ------------------------------------------------------------------

struct Transfer {
  const std::atomic<bool>* abandon = nullptr;
  std::size_t max_bytes = 0;
  std::string body;
  bool too_big = false;
  CURL* curl = nullptr;
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress;
};

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->abandon->load()) return 0;
  if (t->body.size() + len > t->max_bytes) {
    t->too_big = true;
    return 0;
  }
  t->body.append(data, len);
  if (t->progress) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    t->progress(len, total >= 0 ? std::optional<std::uint64_t>(total) : std::nullopt);
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abandon->load() ? 1 : 0;
}

// GET with redirects limited to http and https; only a 200 answer counts.
std::expected<std::string, std::string> http_get(
    const std::string& url, std::chrono::milliseconds timeout, std::size_t max_bytes,
    const std::atomic<bool>& abandon,
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress = {}) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("curl init failed");
  Transfer t;
  t.abandon = &abandon;
  t.max_bytes = max_bytes;
  t.curl = curl.get();
  t.progress = std::move(progress);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  if (timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    return std::unexpected(t.too_big ? "response too large" : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::unexpected("http status " + std::to_string(status));
  return std::move(t.body);
}

// ---- guarded operations ---------------------------------------------------

enum class Ending { kDone, kCancelled, kTimedOut };

template <class T>
struct Guarded {
  Ending ending;
  std::optional<T> value;
};

// Runs op on a thread of its own under an overall limit. When cancel is given
// it is tested before every wait of at most `poll`. A cancelled or timed-out
// operation is abandoned: its flag tells the transfer to stop and nobody waits
// for it any more.
template <class T>
Guarded<T> run_guarded(std::function<T(const std::atomic<bool>&)> op,
                       std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                       const std::atomic<bool>* cancel) {
  struct Shared {
    std::atomic<bool> abandon{false};
    std::promise<T> promise;
  };
  auto shared = std::make_shared<Shared>();
  std::future<T> future = shared->promise.get_future();
  std::thread([shared, op = std::move(op)] {
    shared->promise.set_value(op(shared->abandon));
  }).detach();
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cancel && cancel->load()) {
      shared->abandon = true;
      return {Ending::kCancelled, std::nullopt};
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      shared->abandon = true;
      return {Ending::kTimedOut, std::nullopt};
    }
    auto until = cancel ? std::min(deadline, now + poll) : deadline;
    if (future.wait_until(until) == std::future_status::ready) return {Ending::kDone, future.get()};
  }
}

// ---- the install folder ------------------------------------------------------

// A relative path without ".." and without an absolute start, with "./"
// prefixes removed. nullopt when unusable; "" for the archive's root.
std::optional<std::string> clean_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::string out;
  for (auto part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool regular_executable(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

std::string random_suffix() {
  unsigned char bytes[6];
  randombytes_buf(bytes, sizeof bytes);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::string update_channel(std::string_view version) {
  return version.find("-test") != std::string_view::npos ? "beta" : "stable";
}

std::expected<std::string, std::string> update_endpoint(std::string_view origin,
                                                        std::string_view version) {
  std::string text =
      std::string(origin) + "/client-dist/updates/" + update_channel(version) + "/latest.json";
  auto url = parse_url(text);
  if (!url || (url->scheme != "https" && url->scheme != "http"))
    return std::unexpected(kUpdateBadEndpoint);
  return url->serialize();
}

std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
  auto a = parse_semver(a_text), b = parse_semver(b_text);
  if (!a || !b) return std::nullopt;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a->major, b->major)) return c;
  if (int c = cmp(a->minor, b->minor)) return c;
  if (int c = cmp(a->patch, b->patch)) return c;
  if (a->pre.empty() || b->pre.empty()) return cmp(a->pre.empty(), b->pre.empty());
  for (std::size_t i = 0; i < a->pre.size() && i < b->pre.size(); ++i) {
    const std::string &x = a->pre[i], &y = b->pre[i];
    bool xn = numeric(x), yn = numeric(y);
    if (xn && yn) {
      if (int c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x, y)) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank lower
    } else if (int c = cmp(x, y)) {
      return c;
    }
  }
  return cmp(a->pre.size(), b->pre.size());
}

std::optional<MinisignKey> parse_public_key(std::string_view setting) {
  if (!init_libraries()) return std::nullopt;
  std::string line(setting);
  if (auto file = base64_decode(setting); file && file->starts_with("untrusted comment:")) {
    auto lines = text_lines(*file);
    if (lines.size() < 2) return std::nullopt;
    line = std::string(lines[1]);
  }
  auto raw = base64_decode(line);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::nullopt;
  return MinisignKey{raw->substr(2, 8), raw->substr(10, 32)};
}

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key,
                                                        std::string_view message,
                                                        std::string_view signature) {
  if (!init_libraries()) return std::unexpected("crypto unavailable");
  std::string text(signature);
  if (!text.starts_with("untrusted comment:")) {
    auto decoded = base64_decode(signature);
    if (!decoded) return std::unexpected("signature is not base64");
    text = std::move(*decoded);
  }
  auto lines = text_lines(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return std::unexpected("malformed signature");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected("malformed signature");
  std::string algorithm = sig->substr(0, 2);
  if (sig->substr(2, 8) != key.id) return std::unexpected("signed with another key");
  std::string sig_bytes = sig->substr(10, 64);
  const auto* pk = reinterpret_cast<const unsigned char*>(key.pk.data());
  auto ed_verify = [pk](std::string_view s, std::string_view m) {
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s.data()),
                                       reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                       pk) == 0;
  };
  bool good = false;
  if (algorithm == "Ed") {
    good = ed_verify(sig_bytes, message);
  } else if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    good = ed_verify(sig_bytes, std::string_view(reinterpret_cast<char*>(hash), sizeof hash));
  } else {
    return std::unexpected("unknown signature algorithm");
  }
  if (!good) return std::unexpected("signature does not verify");
  std::string comment(lines[2].substr(kTrusted.size()));
  if (!ed_verify(*global, sig_bytes + comment))
    return std::unexpected("trusted comment does not verify");
  return comment;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  for (auto field : split(trusted_comment, '\t'))
    if (field.starts_with("version:")) return std::string(field.substr(8));
  return std::nullopt;
}

UpdaterConfig default_updater_config() {
  UpdaterConfig config;
  config.origin = service_origin();
  config.current_version = qv::build::kVersion;
  config.public_key = config::kUpdaterPubkey;
  config.require_signed_version = config::kUpdaterRequireSignedVersion;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) config.install_dir = exe.parent_path().string();
  return config;
}

std::expected<Updater, std::string> Updater::build(const UpdaterConfig& config,
                                                   std::string endpoint,
                                                   std::chrono::milliseconds request_timeout) {
  // Without a usable key nothing could be verified, so there is no updater.
  auto key = parse_public_key(config.public_key);
  if (!key || endpoint.empty()) return std::unexpected(kUpdateBadConfig);
  return Updater(config, std::move(*key), std::move(endpoint), request_timeout);
}

std::expected<std::optional<UpdateInfo>, std::string> Updater::check(
    const std::atomic<bool>& abandon) const {
  auto body = http_get(endpoint_, request_timeout_, kMaxFeedBytes, abandon);
  if (!body) return std::unexpected(body.error());
  nlohmann::json feed = nlohmann::json::parse(*body, nullptr, false);
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
    return std::unexpected("feed without a version");
  UpdateInfo info;
  info.version = feed["version"].get<std::string>();
  auto newer = compare_versions(info.version, config_.current_version);
  if (!newer) return std::unexpected("feed version is not a semantic version");
  // Only a strictly newer version is an update; an older one is never
  // offered, whatever the feed says.
  if (*newer <= 0) return std::optional<UpdateInfo>();
  if (feed.contains("notes") && feed["notes"].is_string())
    info.notes = feed["notes"].get<std::string>();
  const auto& platforms = feed.value("platforms", nlohmann::json::object());
  if (!platforms.is_object() || !platforms.contains(config_.platform))
    return std::unexpected("feed has no package for this platform");
  const auto& entry = platforms[config_.platform];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
      !entry.contains("signature") || !entry["signature"].is_string())
    return std::unexpected("feed entry incomplete");
  info.url = entry["url"].get<std::string>();
  info.signature = entry["signature"].get<std::string>();
  return std::optional<UpdateInfo>(std::move(info));
}

std::expected<void, std::string> Updater::verify(const UpdateInfo& info,
                                                 std::string_view package) const {
  auto comment = verify_minisign(key_, package, info.signature);
  if (!comment) return std::unexpected(comment.error());
  if (config_.require_signed_version && signed_version(*comment) != info.version)
    return std::unexpected("package was signed for another version");
  return {};
}

std::expected<std::string, std::string> Updater::download(
    const UpdateInfo& info,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress,
    const std::atomic<bool>& abandon) const {
  auto url = parse_url(info.url);
  if (!url || (url->scheme != "https" && url->scheme != "http"))
    return std::unexpected("package url unusable");
  auto body =
      http_get(url->serialize(), request_timeout_, config_.max_package_bytes, abandon, progress);
  if (!body) return std::unexpected(body.error());
  if (auto v = verify(info, *body); !v) return std::unexpected(v.error());
  return body;
}

std::expected<void, std::string> extract_package(const std::string& package,
                                                 const std::string& dir) {
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                              archive_write_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return std::unexpected("package is not a tar.gz");
  std::uint64_t total = 0;
  int entries = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return std::unexpected("package is damaged");
    if (++entries > kMaxEntries) return std::unexpected("package has too many entries");
    const char* name = archive_entry_pathname(entry);
    auto rel = clean_entry_path(name ? name : "");
    if (!rel) return std::unexpected("package entry with an unsafe path");
    if (rel->empty()) continue;  // the archive's own root folder
    mode_t type = archive_entry_filetype(entry);
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = clean_entry_path(hard);
      if (!target || target->empty()) return std::unexpected("package hard link leaves the folder");
      archive_entry_set_hardlink(entry, (dir + "/" + *target).c_str());
    } else if (type == AE_IFLNK) {
      // A link target without ".." and not absolute stays at or below the
      // link's own folder, and so does every chain of such links.
      const char* target = archive_entry_symlink(entry);
      std::string_view t = target ? target : "";
      if (t.empty() || t.front() == '/') return std::unexpected("package link leaves the folder");
      for (auto part : split(t, '/'))
        if (part == "..") return std::unexpected("package link leaves the folder");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected("package holds a device or special file");
    }
    total += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (total > kMaxExtractedBytes) return std::unexpected("package too large");
    archive_entry_set_pathname(entry, (dir + "/" + *rel).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(std::string("cannot extract: ") + archive_error_string(out.get()));
    const void* buf;
    size_t size;
    la_int64_t offset;
    while ((rc = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
        return std::unexpected("cannot write extracted file");
    }
    if (rc != ARCHIVE_EOF) return std::unexpected("package is damaged");
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected("cannot finish extracted file");
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected("cannot finish extraction");
  return {};
}

namespace {

// One step of putting a package into the install folder, kept so that a
// failure part-way can undo every step taken before it.
struct InstallStep {
  fs::path installed;  // the path in the install folder
  fs::path staged;     // where the package's entry waited
  fs::path backup;     // where the replaced entry went; empty when none was there
  bool made_dir = false;
  bool moved_in = false;
};

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Lists what the staged package brings, parents before children. A package
// folder merges into an existing folder; a package file replaces a file or a
// link. A file where the install folder has a folder, or a folder where it
// has a file or a link, is refused before anything moves.
std::expected<std::vector<InstallStep>, std::string> plan_install(const fs::path& staging,
                                                                  const fs::path& target) {
  std::vector<InstallStep> steps;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path rel = it->path().lexically_relative(staging);
    InstallStep step{target / rel, it->path(), {}, false, false};
    const bool package_dir = is_real_dir(it->path());
    const bool there = exists_no_follow(step.installed);
    if (package_dir) {
      if (there && !is_real_dir(step.installed))
        return std::unexpected("package folder where the install folder has a file: " +
                               rel.string());
      step.made_dir = !there;
      if (!step.made_dir) continue;  // merged into the folder that is there
    } else if (there && is_real_dir(step.installed)) {
      return std::unexpected("package file where the install folder has a folder: " + rel.string());
    }
    steps.push_back(std::move(step));
  }
  if (ec) return std::unexpected("cannot read the staged package");
  return steps;
}

// Undoes the steps in reverse order. False when one could not be undone; the
// backup folder must then stay, since it may hold the only copy of a file.
bool undo_install(std::vector<InstallStep>& steps, std::size_t done,
                  const std::function<bool(const std::string&, const std::string&)>& move) {
  bool whole = true;
  for (std::size_t i = done; i-- > 0;) {
    InstallStep& s = steps[i];
    if (s.made_dir) {
      whole = ::rmdir(s.installed.c_str()) == 0 && whole;
      continue;
    }
    if (s.moved_in && !move(s.installed.string(), s.staged.string())) whole = false;
    if (!s.backup.empty() && !move(s.backup.string(), s.installed.string())) whole = false;
  }
  return whole;
}

}  // namespace

std::expected<std::string, std::string> Updater::install(const UpdateInfo& info,
                                                         const std::string& package) const {
  if (auto v = verify(info, package); !v) return std::unexpected(v.error());
  if (config_.install_dir.empty()) return std::unexpected("install folder unknown");
  fs::path target = fs::path(config_.install_dir).lexically_normal();
  if (target.filename().empty()) target = target.parent_path();
  // The staging and backup folders sit inside the install folder: that is
  // the one folder an update must be able to write, and a rename never
  // crosses a file system there.
  std::string suffix = random_suffix();
  fs::path staging = target / (".quorvantix-update-" + suffix);
  fs::path backup = target / (".quorvantix-old-" + suffix);
  auto cleanup = [](const fs::path& p) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
  };
  std::error_code ec;
  if (!fs::create_directory(staging, ec) || ec)
    return std::unexpected("cannot create staging folder");
  ::chmod(staging.c_str(), 0700);
  if (auto x = extract_package(package, staging.string()); !x) {
    cleanup(staging);
    return std::unexpected(x.error());
  }
  // The package must carry both programs before it replaces them.
  if (!regular_executable(staging / "quorvantix") ||
      !regular_executable(staging / "quorvantix-engine")) {
    cleanup(staging);
    return std::unexpected("package lacks the programs");
  }
  auto planned = plan_install(staging, target);
  if (!planned) {
    cleanup(staging);
    return std::unexpected(planned.error());
  }
  std::vector<InstallStep>& steps = *planned;
  if (!fs::create_directory(backup, ec) || ec) {
    cleanup(staging);
    return std::unexpected("cannot create backup folder");
  }
  ::chmod(backup.c_str(), 0700);

  // Only what the package brings is replaced: the install folder may be a
  // shared one such as ~/.local/bin, and every other file in it stays.
  auto move =
      config_.move_entry ? config_.move_entry : [](const std::string& from, const std::string& to) {
        return ::rename(from.c_str(), to.c_str()) == 0;
      };
  std::size_t done = 0;
  std::string failure;
  for (; done < steps.size(); ++done) {
    InstallStep& s = steps[done];
    if (s.made_dir) {
      if (::mkdir(s.installed.c_str(), 0755) != 0) {
        failure = "cannot create " + s.installed.string();
        break;
      }
      continue;
    }
    if (exists_no_follow(s.installed)) {
      fs::path aside = backup / std::to_string(done);
      if (!move(s.installed.string(), aside.string())) {
        failure = "cannot move aside " + s.installed.string();
        break;
      }
      s.backup = aside;
    }
    if (!move(s.staged.string(), s.installed.string())) {
      // This step is half done: put back what it moved aside.
      ++done;
      failure = "cannot move in " + s.installed.string();
      break;
    }
    s.moved_in = true;
  }
  if (!failure.empty()) {
    if (undo_install(steps, done, move)) cleanup(backup);
    cleanup(staging);
    return std::unexpected(failure);
  }
  cleanup(backup);
  cleanup(staging);
  return (target / "quorvantix").string();
}

std::expected<nlohmann::json, std::string> check_app_update(const UpdaterConfig& config) {
  auto endpoint = update_endpoint(config.origin, config.current_version);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto updater = Updater::build(config, *endpoint, std::chrono::milliseconds(0));
  if (!updater) return std::unexpected(updater.error());
  auto outcome = run_guarded<std::expected<std::optional<UpdateInfo>, std::string>>(
      [u = *updater](const std::atomic<bool>& abandon) { return u.check(abandon); },
      config.check_limit, config.cancel_poll, nullptr);
  if (outcome.ending == Ending::kTimedOut) return std::unexpected(kUpdateCheckTimeout);
  auto& result = *outcome.value;
  if (!result) return std::unexpected(kUpdateCheckFailed);
  if (!*result) return nlohmann::json{{"available", false}};
  const UpdateInfo& info = **result;
  return nlohmann::json{{"available", true},
                        {"notes", info.notes ? nlohmann::json(*info.notes) : nlohmann::json()},
                        {"version", info.version}};
}

std::expected<void, std::string> apply_app_update(UpdateControl& control,
                                                  const UpdaterConfig& config,
                                                  const UpdateHost& host, std::string_view version,
                                                  bool confirm) {
  if (!confirm) return std::unexpected(kUpdateNotConfirmed);
  if (control.busy.exchange(true)) return std::unexpected(kUpdateBusy);
  control.cancel = false;
  struct Release {
    UpdateControl& c;
    ~Release() { c.busy = false; }
  } release{control};

  nlohmann::json state = host.state ? host.state() : nlohmann::json::object();
  if (auto it = state.find("installTasks"); it != state.end() && it->is_array()) {
    for (const auto& task : *it)
      if (task.is_object() && task.contains("busy") && task["busy"] == true)
        return std::unexpected(kUpdateInstallRunning);
  }

  auto endpoint = update_endpoint(config.origin, config.current_version);
  if (!endpoint) return std::unexpected(kUpdateBadEndpoint);
  auto built = Updater::build(config, *endpoint, config.request_timeout);
  if (!built) return std::unexpected(built.error());
  const Updater updater = std::move(*built);

  auto checked = run_guarded<std::expected<std::optional<UpdateInfo>, std::string>>(
      [updater](const std::atomic<bool>& abandon) { return updater.check(abandon); },
      config.check_limit, config.cancel_poll, &control.cancel);
  if (checked.ending == Ending::kCancelled) return std::unexpected(kUpdateCancelled);
  if (checked.ending == Ending::kTimedOut) return std::unexpected(kUpdateApplyCheckTimeout);
  if (!*checked.value) return std::unexpected(kUpdateApplyCheckFailed);
  if (!**checked.value) return std::unexpected(kUpdateNone);
  UpdateInfo info = std::move(***checked.value);
  if (info.version != version) return std::unexpected(kUpdateVersionChanged);

  // The progress function outlives this call when a download is abandoned,
  // so it holds its own copy of the emitter and stops once abandoned.
  auto emit = host.emit_progress;
  auto downloaded = run_guarded<std::expected<std::string, std::string>>(
      [updater, info, emit](const std::atomic<bool>& abandon) {
        std::uint64_t received = 0;
        return updater.download(
            info,
            [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
              received += chunk;
              if (emit && !abandon.load())
                emit({{"received", received},
                      {"total", total ? nlohmann::json(*total) : nlohmann::json()}});
            },
            abandon);
      },
      config.download_limit, config.cancel_poll, &control.cancel);
  if (downloaded.ending == Ending::kCancelled) return std::unexpected(kUpdateCancelled);
  if (downloaded.ending == Ending::kTimedOut) return std::unexpected(kUpdateDownloadTimeout);
  if (!*downloaded.value) return std::unexpected(kUpdateDownloadFailed);
  if (control.cancel.load()) return std::unexpected(kUpdateCancelled);

  auto program = updater.install(info, **downloaded.value);
  if (!program) return std::unexpected(kUpdateInstallFailed);
  if (host.stop_engine) host.stop_engine();
  if (host.restart) host.restart(*program);
  return {};
}

void cancel_app_update(UpdateControl& control) { control.cancel = true; }

}  // namespace qv::desktop
