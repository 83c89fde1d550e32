#include "update.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/archive.h"
#include "base/build_config.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/url.h"
#include "desktop/app_config.h"
#include "service_origin.h"

namespace qv::desktop {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxFeedBytes = std::size_t{1} << 20;
constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t{2} << 30;
constexpr std::uint64_t kMaxEntries = 20000;
constexpr int kMaxRedirects = 5;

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
    for (auto id : splitText(core.substr(plus + 1), '.'))
      if (!identifier_ok(id, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  SemVer v;
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : splitText(core.substr(dash + 1), '.')) {
      if (!identifier_ok(id, true)) return std::nullopt;
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  auto parts = splitText(core, '.');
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
  for (auto line : splitText(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::once_flag g_init_once;
bool g_init_ok = false;

bool init_sodium() {
  std::call_once(g_init_once, [] { g_init_ok = sodium_init() >= 0; });
  return g_init_ok;
}

// The parts of a minisign signature that key made.
struct Signature {
  bool prehashed = false;  // "ED": the Ed25519 signature is over BLAKE2b-512 of the message
  std::string sig;         // 64 bytes
  std::string comment;     // the trusted comment
  std::string global;      // 64 bytes, over sig and comment
};

std::expected<Signature, std::string> parse_signature(const MinisignKey& key,
                                                      std::string_view signature) {
  if (!init_sodium()) return std::unexpected("crypto unavailable");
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
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected("unknown signature algorithm");
  if (sig->substr(2, 8) != key.id) return std::unexpected("signed with another key");
  return Signature{algorithm == "ED", sig->substr(10, 64),
                   std::string(lines[2].substr(kTrusted.size())), std::move(*global)};
}

bool ed_verify(const MinisignKey& key, std::string_view sig, std::string_view message) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key.pk.data())) == 0;
}

// The trusted comment, once the message's own signature has been checked
// (good) and the global signature over the comment verifies.
std::expected<std::string, std::string> trusted_comment(const MinisignKey& key, const Signature& s,
                                                        bool good) {
  if (!good) return std::unexpected("signature does not verify");
  if (!ed_verify(key, s.global, s.sig + s.comment))
    return std::unexpected("trusted comment does not verify");
  return s.comment;
}

// BLAKE2b-512 over the bytes that arrive in pieces, as minisign pre-hashes.
class Blake2b {
 public:
  Blake2b() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX); }
  void update(std::string_view bytes) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  }
  std::string finish() {
    std::string out(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash_final(&state_, reinterpret_cast<unsigned char*>(out.data()), out.size());
    return out;
  }

 private:
  crypto_generichash_state state_;
};

// ---- guarded operations ---------------------------------------------------

enum class Ending { kDone, kCancelled, kTimedOut };

template <class T>
struct Guarded {
  Ending ending;
  std::optional<T> value;
};

// Runs op on a thread of its own under an overall limit. When cancel is given
// it is tested before every wait of at most `poll`. A cancelled or timed-out
// operation is asked to stop through its stop token, and this returns once
// the thread has ended: the transfers check the token as bytes arrive (and
// at least once a second while none do), so that wait is short, and no
// thread outlives the command that started it.
template <class T>
Guarded<T> run_guarded(const std::function<T(std::stop_token)>& op, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll, const std::atomic<bool>* cancel) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  // Declared last, so it is joined before the promise and op go.
  std::jthread worker([&promise, &op](std::stop_token stop) {
    try {
      promise.set_value(op(stop));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto give_up = [&](Ending ending) {
    worker.request_stop();
    return Guarded<T>{ending, std::nullopt};
  };
  for (;;) {
    if (cancel && cancel->load()) return give_up(Ending::kCancelled);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return give_up(Ending::kTimedOut);
    auto until = cancel ? std::min(deadline, now + poll) : deadline;
    if (future.wait_until(until) == std::future_status::ready) return {Ending::kDone, future.get()};
  }
}

// ---- the install folder ------------------------------------------------------

bool regular_executable(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// A private folder for the downloaded package, removed with everything in it
// when the apply ends, whatever the outcome.
struct PackageFolder {
  std::string path;
  explicit PackageFolder(const std::string& tempDir) {
    std::string tmpl = tempDir + "/quorvantix-update-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~PackageFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  PackageFolder(const PackageFolder&) = delete;
  PackageFolder& operator=(const PackageFolder&) = delete;
};

}  // namespace

std::string update_channel(std::string_view version) {
  return version.find("-test") != std::string_view::npos ? "beta" : "stable";
}

std::expected<std::string, std::string> update_endpoint(std::string_view origin,
                                                        std::string_view version) {
  std::string text =
      std::string(origin) + "/client-dist/updates/" + update_channel(version) + "/latest.json";
  auto url = parseBrowserUrl(text);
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
  if (!init_sodium()) return std::nullopt;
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
  auto s = parse_signature(key, signature);
  if (!s) return std::unexpected(s.error());
  if (!s->prehashed) return trusted_comment(key, *s, ed_verify(key, s->sig, message));
  Blake2b hash;
  hash.update(message);
  return trusted_comment(key, *s, ed_verify(key, s->sig, hash.finish()));
}

std::expected<std::string, std::string> verify_minisign_file(const MinisignKey& key,
                                                             const std::string& path,
                                                             std::string_view signature,
                                                             std::uint64_t max_bytes) {
  auto s = parse_signature(key, signature);
  if (!s) return std::unexpected(s.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected("cannot read the package");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected("package unusable");
  // A legacy signature covers the bytes themselves, so they are read whole;
  // a pre-hashed one needs only the hash of the pieces.
  std::string whole;
  Blake2b hash;
  std::string buffer(std::size_t{1} << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read the package");
    if (n == 0) break;
    std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (s->prehashed) {
      hash.update(piece);
    } else {
      if (whole.size() + piece.size() > max_bytes) return std::unexpected("package unusable");
      whole.append(piece);
    }
  }
  bool good = s->prehashed ? ed_verify(key, s->sig, hash.finish()) : ed_verify(key, s->sig, whole);
  return trusted_comment(key, *s, good);
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  for (auto field : splitText(trusted_comment, '\t'))
    if (field.starts_with("version:")) return std::string(field.substr(8));
  return std::nullopt;
}

UpdaterConfig default_updater_config() {
  UpdaterConfig config;
  config.origin = service_origin();
  config.current_version = qv::build::kVersion;
  config.public_key = config::kUpdaterPubkey;
  config.require_signed_version = config::kUpdaterRequireSignedVersion;
  if (auto exe = runningProgramFile()) config.install_dir = fs::path(*exe).parent_path().string();
  return config;
}

std::expected<Updater, std::string> Updater::build(const UpdaterConfig& config,
                                                   std::string endpoint,
                                                   std::chrono::milliseconds request_timeout) {
  // Without a usable key nothing could be verified, so there is no updater.
  auto key = parse_public_key(config.public_key);
  if (!key || endpoint.empty()) return std::unexpected(kUpdateBadConfig);
  // Redirects may lead to any http or https address (the package is
  // trusted for its signature, not for where it comes from); proxies are
  // the configuration's, by default the environment's.
  auto http = qv::newCurlHttpClient(
      {.timeout = request_timeout, .maxRedirects = kMaxRedirects, .proxy = config.proxy});
  return Updater(config, std::move(*key), std::move(endpoint), std::move(http));
}

std::expected<std::optional<UpdateInfo>, std::string> Updater::check(std::stop_token stop) const {
  qv::HttpRequest request;
  request.url = endpoint_;
  request.maxBody = kMaxFeedBytes;
  auto reply = http_->send(request, stop);
  if (!reply) return std::unexpected(reply.error().message());
  if (reply->status != 200) return std::unexpected("http status " + std::to_string(reply->status));
  nlohmann::json feed = nlohmann::json::parse(reply->body, nullptr, false);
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
                                                 const std::string& package) const {
  auto comment = verify_minisign_file(key_, package, info.signature, config_.max_package_bytes);
  if (!comment) return std::unexpected(comment.error());
  if (config_.require_signed_version && signed_version(*comment) != info.version)
    return std::unexpected("package was signed for another version");
  return {};
}

std::expected<void, std::string> Updater::download(
    const UpdateInfo& info, const std::string& path,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress,
    std::stop_token stop) const {
  auto url = parseBrowserUrl(info.url);
  if (!url || (url->scheme != "https" && url->scheme != "http"))
    return std::unexpected("package url unusable");
  auto got = http_->download({.url = url->serialize(),
                              .path = path,
                              .maxBytes = config_.max_package_bytes,
                              .progress = progress},
                             stop);
  if (!got) return std::unexpected(got.error().message());
  if (got->status != 200) return std::unexpected("http status " + std::to_string(got->status));
  return verify(info, path);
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
  auto random = qv::randomHex(6);
  if (!random) return std::unexpected(random.error().message());
  const std::string& suffix = *random;
  fs::path staging = target / (".quorvantix-update-" + suffix);
  fs::path backup = target / (".quorvantix-old-" + suffix);
  auto cleanup = [](const fs::path& p) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
  };
  // Both folders are private from the moment they exist, whatever the
  // umask: another user must never get to place files in the package being
  // installed.
  if (!qv::makeFolder(staging.string(), 0700))
    return std::unexpected("cannot create staging folder");
  // Links are made only when they stay inside the package's own tree;
  // devices, absolute paths and ".." never pass.
  qv::ExtractOptions extract{.format = qv::ArchiveFormat::kTarGz,
                             .limits = {.maxEntries = kMaxEntries,
                                        .maxEntryBytes = kMaxExtractedBytes,
                                        .maxTotalBytes = kMaxExtractedBytes},
                             .links = qv::LinkRule::kInside};
  if (auto x = qv::extractArchive(qv::ArchiveSource::file(package), staging.string(), extract);
      !x) {
    cleanup(staging);
    return std::unexpected(x.error().message());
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
  if (!qv::makeFolder(backup.string(), 0700)) {
    cleanup(staging);
    return std::unexpected("cannot create backup folder");
  }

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
      [&u = *updater](std::stop_token stop) { return u.check(stop); }, config.check_limit,
      config.cancel_poll, nullptr);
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
      [&updater](std::stop_token stop) { return updater.check(stop); }, config.check_limit,
      config.cancel_poll, &control.cancel);
  if (checked.ending == Ending::kCancelled) return std::unexpected(kUpdateCancelled);
  if (checked.ending == Ending::kTimedOut) return std::unexpected(kUpdateApplyCheckTimeout);
  if (!*checked.value) return std::unexpected(kUpdateApplyCheckFailed);
  if (!**checked.value) return std::unexpected(kUpdateNone);
  UpdateInfo info = std::move(***checked.value);
  if (info.version != version) return std::unexpected(kUpdateVersionChanged);

  PackageFolder folder(config.temp_dir);
  if (folder.path.empty()) return std::unexpected(kUpdateDownloadFailed);
  const std::string package = folder.path + "/package.tar.gz";
  auto downloaded = run_guarded<std::expected<void, std::string>>(
      [&](std::stop_token stop) {
        return updater.download(
            info, package,
            [&](std::uint64_t received, std::optional<std::uint64_t> total) {
              if (host.emit_progress && !stop.stop_requested())
                host.emit_progress({{"received", received},
                                    {"total", total ? nlohmann::json(*total) : nlohmann::json()}});
            },
            stop);
      },
      config.download_limit, config.cancel_poll, &control.cancel);
  if (downloaded.ending == Ending::kCancelled) return std::unexpected(kUpdateCancelled);
  if (downloaded.ending == Ending::kTimedOut) return std::unexpected(kUpdateDownloadTimeout);
  if (!*downloaded.value) return std::unexpected(kUpdateDownloadFailed);
  if (control.cancel.load()) return std::unexpected(kUpdateCancelled);

  auto program = updater.install(info, package);
  if (!program) return std::unexpected(kUpdateInstallFailed);
  if (host.stop_engine) host.stop_engine();
  if (host.restart) host.restart(*program);
  return {};
}

void cancel_app_update(UpdateControl& control) { control.cancel = true; }

}  // namespace qv::desktop
