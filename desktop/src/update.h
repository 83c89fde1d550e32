// Self-update from the signed feed on the service origin: the feed check,
// the signature check and the swap of the install folder's files. The
// transfers and the archive extraction are base's (base/http.h,
// base/archive.h).
//
// The feed (`<origin>/client-dist/updates/<channel>/latest.json`) names the
// newest version, its notes and, per platform, the package URL and its
// minisign signature (the base64 form of the .minisig file). On this platform
// the package is a tar.gz of the program's own files as they sit in the
// install folder (`quorvantix`, `quorvantix-engine` and whatever else the
// release ships beside them). A package is accepted only when its
// signature verifies against the built-in public key and its trusted comment
// carries `version:<v>` equal to the feed's version, so an old package signed
// long ago cannot be passed off under a new version number.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/machine_env.h"

namespace qv {
class HttpClient;
}

namespace qv::desktop {

inline constexpr char kUpdateBadEndpoint[] = "更新地址无效";
inline constexpr char kUpdateBadConfig[] = "更新配置无效";
inline constexpr char kUpdateCheckTimeout[] = "更新检查超时，当前版本仍可使用";
inline constexpr char kUpdateCheckFailed[] = "更新服务暂不可用，当前版本仍可使用";
inline constexpr char kUpdateNotConfirmed[] = "请先确认更新Quorvantix";
inline constexpr char kUpdateBusy[] = "更新正在进行，请稍后再试";
inline constexpr char kUpdateInstallRunning[] = "请先完成或取消正在进行的助手安装";
inline constexpr char kUpdateCancelled[] = "更新已取消，当前版本已保留";
inline constexpr char kUpdateApplyCheckTimeout[] = "更新检查超时";
inline constexpr char kUpdateApplyCheckFailed[] = "更新服务暂不可用";
inline constexpr char kUpdateNone[] = "当前没有可安装的更新";
inline constexpr char kUpdateVersionChanged[] = "更新版本已变化，请重新检查";
inline constexpr char kUpdateDownloadTimeout[] = "更新下载超时，当前版本已保留";
inline constexpr char kUpdateDownloadFailed[] = "更新下载或签名校验失败，当前版本已保留";
inline constexpr char kUpdateInstallFailed[] = "更新安装失败，请重新打开Quorvantix";

// The platform entry this build reads from the feed.
inline constexpr char kUpdatePlatform[] = "linux-x86_64";

// Shared by the three update commands for the whole run.
struct UpdateControl {
  std::atomic<bool> busy{false};    // an apply is running
  std::atomic<bool> cancel{false};  // a cancel was asked for
};

// "beta" for a version containing "-test", else "stable".
std::string update_channel(std::string_view version);

// The feed address for the origin and version, or "更新地址无效".
std::expected<std::string, std::string> update_endpoint(std::string_view origin,
                                                        std::string_view version);

// SemVer 2.0 precedence: negative, zero or positive; nullopt when either text
// is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// A minisign public key: its 8-byte id and Ed25519 key.
struct MinisignKey {
  std::string id;  // 8 bytes
  std::string pk;  // 32 bytes
};

// Reads the key setting: the base64 form of the two-line public key file, or
// the key line alone. nullopt when it is empty or unusable.
std::optional<MinisignKey> parse_public_key(std::string_view setting);

// Verifies a minisign signature (the .minisig text, or its base64 form) over
// the message: key id, the plain or pre-hashed Ed25519 signature, and the
// global signature over the trusted comment. Returns the trusted comment.
std::expected<std::string, std::string> verify_minisign(const MinisignKey& key,
                                                        std::string_view message,
                                                        std::string_view signature);

// verify_minisign over the bytes of the file at path, which may hold at most
// max_bytes. A pre-hashed signature (minisign's default) is checked while the
// file is read in pieces, so the package is never held in memory whole.
std::expected<std::string, std::string> verify_minisign_file(const MinisignKey& key,
                                                             const std::string& path,
                                                             std::string_view signature,
                                                             std::uint64_t max_bytes);

// The `version:` field of a trusted comment (tab-separated fields), if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// What the feed offers.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

struct UpdaterConfig {
  std::string origin;           // the service origin
  std::string current_version;  // the running version
  std::string public_key;       // the key setting (see parse_public_key)
  std::string install_dir;      // the folder the package replaces
  std::string platform = kUpdatePlatform;
  // The package's signature must name the feed's version.
  bool require_signed_version = true;
  std::chrono::milliseconds check_limit{std::chrono::seconds(20)};
  std::chrono::milliseconds download_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(600)};  // per request in apply
  std::chrono::milliseconds cancel_poll{100};
  std::size_t max_package_bytes = std::size_t{512} << 20;
  // Renames one entry inside the install folder; empty means rename(2).
  // Tests make it fail part-way to see every step undone.
  std::function<bool(const std::string& from, const std::string& to)> move_entry;
  // The folder the downloaded package is kept in until it is installed; the
  // shell's own temporary folder unless a test gives another.
  std::string temp_dir = qv::processMachineEnv().tempDir;
  // The proxies of the feed and package requests: the ones the shell's
  // environment names unless a test gives others.
  qv::ProxyConfig proxy = qv::processMachineEnv().proxy;
};

// The product's configuration: service origin, build version and key, and
// the directory of this executable as the install folder.
UpdaterConfig default_updater_config();

// Fetches, verifies and installs packages for one configuration.
class Updater {
 public:
  // Fails with "更新配置无效" when the key is missing or unusable;
  // request_timeout of zero means no per-request limit.
  static std::expected<Updater, std::string> build(const UpdaterConfig& config,
                                                   std::string endpoint,
                                                   std::chrono::milliseconds request_timeout);

  // Reads the feed. No update (nullopt) when the offered version is not newer
  // than the running one. A stop request ends the transfer.
  std::expected<std::optional<UpdateInfo>, std::string> check(std::stop_token stop) const;

  // Downloads the package into the file at path (created, never followed)
  // and verifies its signature. progress(received, total) is called as the
  // bytes arrive; total is nullopt without a usable length.
  std::expected<void, std::string> download(
      const UpdateInfo& info, const std::string& path,
      const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress,
      std::stop_token stop) const;

  // Verifies the package file once more, extracts it into a staging folder
  // inside the install folder and moves each of its entries into place,
  // keeping every file there that the package does not bring. On any failure
  // every step is undone and the installed version is left in place. Returns
  // the path of the new `quorvantix` program.
  std::expected<std::string, std::string> install(const UpdateInfo& info,
                                                  const std::string& package) const;

 private:
  Updater(UpdaterConfig config, MinisignKey key, std::string endpoint,
          std::shared_ptr<HttpClient> http)
      : config_(std::move(config)),
        key_(std::move(key)),
        endpoint_(std::move(endpoint)),
        http_(std::move(http)) {}
  std::expected<void, std::string> verify(const UpdateInfo& info, const std::string& package) const;

  UpdaterConfig config_;
  MinisignKey key_;
  std::string endpoint_;
  std::shared_ptr<HttpClient> http_;
};

// What the update commands need of the application.
struct UpdateHost {
  std::function<nlohmann::json()> state;                     // a copy of the mirrored state
  std::function<void()> stop_engine;                         // stops the engine (may be empty)
  std::function<void(const std::string&)> restart;           // relaunches the new program
  std::function<void(const nlohmann::json&)> emit_progress;  // "app-update-progress"
};

// {"available":false} or {"available":true,"notes":…,"version":…}.
std::expected<nlohmann::json, std::string> check_app_update(const UpdaterConfig& config);

// Checks again, downloads, verifies and installs the confirmed version, then
// stops the engine and restarts. Returns only on failure, or after asking the
// host to restart.
std::expected<void, std::string> apply_app_update(UpdateControl& control,
                                                  const UpdaterConfig& config,
                                                  const UpdateHost& host, std::string_view version,
                                                  bool confirm);

// Asks a running apply to stop; remembered until the next apply starts.
void cancel_app_update(UpdateControl& control);

}  // namespace qv::desktop
