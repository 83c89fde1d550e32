// Desktop-app installs and updates over real TLS from the loopback fakes,
// with bundles signed by the test's own keys and the stand-ins of the macOS
// programs doing the unpacking, copying and checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/machine_env.h"
#include "base/process.h"
#include "installer/gui_apps.h"
#include "installer/gui_sources.h"
#include "installer/install_failure.h"
#include "installer/mac_programs.h"
#include "installer/platform_profile.h"
#include "installer/tool_download.h"
#include "installer/tool_manager.h"
#include "installer/tool_test_util.h"
#include "testing/archive_fixtures.h"
#include "testing/mac_bundles.h"
#include "testing/test_files.h"
#include "testing/tls_fakes.h"

namespace qv::installer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::qv::testing::BundleSpec;
using ::qv::testing::readFile;
using ::qv::testing::snapshot;
using ::qv::testing::writeFile;

std::vector<std::string> entriesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

class GUIInstall : public ToolTreeTest {
 protected:
  qv::testing::DownloadFakes& fakes = qv::testing::downloadFakes();
  qv::testing::SigningKey vendor_ = qv::testing::newSigningKey();
  qv::testing::SigningKey unaccepted_ = qv::testing::newSigningKey();
  qv::testing::ScopedEnv env_;
  int built_ = 0;

  void SetUp() override {
    ToolTreeTest::SetUp();
    fakes.server->reset();
    fakes.proxy->reset();
    fs::create_directories(root_ / "tmp");
    env_.set("TMPDIR", (root_ / "tmp").string());
    env_.set(qv::testing::kSigningTrustEnv, (root_ / "trust").string());
    qv::testing::writeSigningTrust(root_ / "trust", {vendor_.pub, unaccepted_.pub}, {vendor_.pub});
    programs_.applications = (root_ / "system/Applications").string();
    fs::create_directories(programs_.applications);
  }

  ToolManagerOptions options() {
    ToolManagerOptions o;
    o.mac = programs_;
    o.gui.proxy = ProxyConfig{.httpsProxy = fakes.proxy->url()};
    auto client = newDownloadClientWithAllow(allowedDownloadURL,
                                             {.proxy = *o.gui.proxy, .caFile = fakes.ca.caFile});
    o.downloadShare = downloads_;
    o.download = std::make_shared<ToolDownloader>(client, tools().string() + "/cache",
                                                  allowedDownloadURL, downloads_);
    o.freeDiskBytes = [](const std::string&) -> Result<std::int64_t> {
      return std::int64_t{1} << 40;
    };
    return o;
  }
  std::unique_ptr<ToolManager> make(ToolManagerOptions o) {
    return std::make_unique<ToolManager>(platform_, std::move(o));
  }
  std::unique_ptr<ToolManager> make() { return make(options()); }

  fs::path apps() const { return root_ / "home/Applications"; }

  // A folder holding one signed bundle, changed afterwards when asked.
  fs::path bundleFolder(const BundleSpec& spec, const qv::testing::SigningKey& key) {
    const fs::path dir = root_ / ("build-" + std::to_string(++built_));
    qv::testing::makeBundle(dir, spec, key);
    return dir;
  }
  // A disk image ("dmg") or a zip of the folder.
  std::string pack(const fs::path& folder, const std::string& format) {
    const fs::path out = root_ / ("pack-" + std::to_string(++built_) + "." + format);
    if (format == "zip")
      qv::testing::makeZip(folder, out);
    else
      qv::testing::makeDiskImage(folder, out);
    return readFile(out);
  }
  std::string image(const BundleSpec& spec, const std::string& format = "dmg") {
    return pack(bundleFolder(spec, vendor_), format);
  }
  // The offline bundle's folder inside the application bundle that the
  // engine now runs from.
  fs::path offlineBundle() {
    const fs::path contents = root_ / "Q.app/Contents";
    fs::create_directories(contents / "MacOS");
    fs::copy_file("/bin/true", contents / "MacOS/quorvantix-engine");
    platform_->program = (contents / "MacOS/quorvantix-engine").string();
    return contents / "Resources/quorvantix-offline";
  }
  // An app already installed in ~/Applications.
  void installOld(const BundleSpec& spec) {
    fs::create_directories(apps());
    qv::testing::makeBundle(apps(), spec, vendor_);
  }

  // Every attach of the stand-in's log is followed by the detach of its
  // mount point, and nothing stays attached.
  void expectPairedMounts() {
    const std::string log =
        readFile(root_ / ("tmp/quorvantix-hdiutil-" + std::to_string(::getuid())) / "attach.log");
    std::vector<std::string> open;
    std::size_t pos = 0;
    while (pos < log.size()) {
      auto nl = log.find('\n', pos);
      std::string line = log.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.starts_with("attach ")) {
        open.push_back(line.substr(7));
      } else {
        ASSERT_FALSE(open.empty()) << log;
        EXPECT_EQ("detach " + open.back(), line) << log;
        open.pop_back();
      }
    }
    EXPECT_TRUE(open.empty()) << log;
  }
  void expectNoTemporaries() {
    EXPECT_TRUE(entriesStartingWith(tools(), "desktop-stage-").empty());
    EXPECT_TRUE(entriesStartingWith(apps(), ".quorvantix-").empty());
  }
  // Claude's app 1.3.0 in the offline bundle, as a disk image and as a zip,
  // each with a manifest of its own (manifest.dmg, manifest.zip) to copy in.
  fs::path offlineClaude() {
    const fs::path bundle = offlineBundle();
    const fs::path built = bundleFolder({"Claude.app", "1.3.0"}, vendor_);
    for (const auto& format : formats) {
      const std::string bytes = pack(built, format);
      writeFile(bundle / ("gui/claude." + format), bytes);
      writeFile(
          root_ / ("manifest." + format),
          Json({{"os", kPlatformProfile.goos},
                {"arch", kPlatformProfile.arch},
                {"buildRoot", "/build/out/tools"},
                {"files", {{"gui/claude." + format, sha256Hex(bytes)}}},
                {"gui",
                 {{"claude", {{"URL", "https://x.invalid/c." + format}, {"Format", format}}}}}})
              .dump());
    }
    return bundle;
  }
  void useManifest(const fs::path& bundle, const std::string& format) {
    fs::copy_file(root_ / ("manifest." + format), bundle / "manifest.json",
                  fs::copy_options::overwrite_existing);
  }
  bool verified() {
    return qv::testing::run({programs_.codesign, "--verify", "--deep", "--strict",
                             (apps() / "Claude.app").string()})
               .code == 0;
  }
  const std::string formats[2] = {"dmg", "zip"};
  int fileRequests(const std::string& suffix) {
    int n = 0;
    for (const auto& r : fakes.server->requests())
      if (r.target.ends_with(suffix)) ++n;
    return n;
  }
};

// From each source, for both agents, the install ends with the app in
// ~/Applications that the stand-ins verify, recorded with its version.
TEST_F(GUIInstall, EachSourceInstallsAVerifiedApp) {
  const std::string origin = "https://" + std::string(downloadHosts()[18]);
  const std::string cdn = "https://" + std::string(downloadHosts()[2]);
  const std::string vendorHost = "https://" + std::string(downloadHosts()[6]);
  struct Case {
    std::string name, agent, source, format;
    BundleSpec spec;
  } cases[] = {
      {"claude override", "claude", "override", "dmg", {"Claude.app", "1.4.0", "Q6L2SF6YDW"}},
      {"codex override zip", "codex", "override", "zip", {"ChatGPT.app", "2.0.1", "2DC432GLL2"}},
      {"claude mirror", "claude", "mirror", "dmg", {"Claude.app", "1.4.1", "Q6L2SF6YDW"}},
      {"codex mirror, Codex.app only",
       "codex",
       "mirror",
       "dmg",
       {"Codex.app", "2.1.0", "2DC432GLL2"}},
      {"claude cask zip", "claude", "cask", "zip", {"Claude.app", "1.5.0", "Q6L2SF6YDW"}},
      {"codex cask", "codex", "cask", "dmg", {"ChatGPT.app", "2.2.0", "2DC432GLL2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "home");
    fs::create_directories(root_ / "home");
    fakes.server->reset();
    const core::Agent agent = core::parseAgent(c.agent).value();
    const std::string bytes = image(c.spec, c.format);
    auto m = make();
    if (c.source == "override") {
      const std::string path = "/override/" + c.agent + (c.format == "zip" ? "/App.ZIP" : "/App");
      fakes.server->put(path, bytes, "\"o1\"");
      // Codex has no "mac-intel" entry here: its "mac" one serves.
      fakes.server->put("/client-dist/gui-mirrors.json",
                        "{\"" + c.agent + "\":{\"mac\":\"" + cdn + path + "\"}}", "\"l\"");
      m->setOrigin(origin);
    } else if (c.source == "mirror") {
      fakes.server->put(c.agent == "codex" ? "/latest/mac-intel" : "/latest/mac", bytes, "\"m1\"");
    } else {
      const std::string token = c.agent == "codex" ? "chatgpt" : "claude";
      const std::string url = vendorHost + "/" + token + "-" + c.spec.version + "." + c.format;
      fakes.server->put("/" + token + "-" + c.spec.version + "." + c.format, bytes, "\"c1\"");
      Json cask = {{"version", c.spec.version + ",build77"},
                   {"url", url},
                   {"sha256", c.agent == "codex" ? "no_check" : sha256Hex(bytes)}};
      // Claude's mirror of the cask API is down: the cask API answers.
      fakes.server->put(
          (c.agent == "codex" ? "/homebrew-bottles/api/cask/" : "/api/cask/") + token + ".json",
          cask.dump(), "\"k1\"");
    }
    std::vector<std::string> progress;
    auto installed = m->desktop().install({}, agent, false,
                                          [&](const std::string& t) { progress.push_back(t); });
    ASSERT_TRUE(installed) << installed.error().message();
    const fs::path app = apps() / c.spec.name;
    EXPECT_EQ(
        qv::testing::run({programs_.codesign, "--verify", "--deep", "--strict", app.string()}).code,
        0);
    const auto row = m->rows().state(agent);
    EXPECT_TRUE(row.guiInstalled);
    EXPECT_TRUE(row.guiInspected);
    EXPECT_EQ(row.guiVersion, c.spec.version);
    EXPECT_NE(std::find(progress.begin(), progress.end(), "正在验证官方应用签名……"),
              progress.end());
    // The mirror had nothing before the cask: its failure is in the log.
    const std::string log = readFile(tools() / "diagnostics" / (c.agent + ".jsonl"));
    EXPECT_EQ(log.find("\"brisklantern\"") != std::string::npos, c.source == "cask") << log;
    EXPECT_NE(log.find("elapsed_ms="), std::string::npos) << log;
    expectNoTemporaries();
  }
  expectPairedMounts();
}

// A forced update that is refused at any step leaves the old app and the
// home as they were, and detaches every image it attached.
TEST_F(GUIInstall, RefusedUpdatesLeaveTheOldApp) {
  auto tampered = [&](const BundleSpec& spec) {
    fs::path dir = bundleFolder(spec, vendor_);
    writeFile(dir / spec.name / "Contents/Frameworks/Core.framework/Versions/A/Core", "patched");
    return pack(dir, "dmg");
  };
  using ::qv::testing::ArchiveItem;
  const std::string badLinkZip = ::qv::testing::buildArchive(
      ArchiveFormat::kZip, {{"Claude.app/Contents/Info.plist", AE_IFREG, "x"},
                            {"Claude.app/Contents/Resources", AE_IFLNK, "", "../../../../etc"}});
  const std::string corrupt = image({"Claude.app", "2.0.0"}).substr(0, 40000);
  struct Case {
    std::string name;
    core::Agent agent;
    std::function<std::string()> bytes;
    std::string error;
    BundleSpec old{};
  } cases[] = {
      {"tampered bundle", core::Agent::Claude,
       [&] {
         return tampered({"Claude.app", "2.0.0"});
       },
       "桌面版签名验证失败"},
      {"wrong team", core::Agent::Claude,
       [&] {
         return image({"Claude.app", "2.0.0", "2DC432GLL2"});
       },
       "桌面版发布者不匹配"},
      {"team that only begins like the vendor's", core::Agent::Claude,
       [&] {
         return image({"Claude.app", "2.0.0", "Q6L2SF6YDW1"});
       },
       "桌面版发布者不匹配"},
      {"not accepted by the policy", core::Agent::Claude,
       [&] {
         return pack(bundleFolder({"Claude.app", "2.0.0"}, unaccepted_), "dmg");
       },
       "macOS 没有通过官方应用的安全验证"},
      {"zip with a link out of it", core::Agent::Claude, [&] { return badLinkZip; },
       "unsafe desktop symlink"},
      {"corrupt image", core::Agent::Claude, [&] { return corrupt; }, "桌面版安装文件无法打开"},
      {"image without the app", core::Agent::Claude,
       [&] {
         return image({"Other.app", "2.0.0"});
       },
       "桌面版安装文件里没有找到官方应用"},
      {"Codex.app over ChatGPT.app",
       core::Agent::Codex,
       [&] {
         return image({"Codex.app", "3.0.0", "2DC432GLL2"});
       },
       "新的桌面版名为 Codex.app，已安装的 ChatGPT.app 仍会被优先使用；请先移走旧版再更新",
       {"ChatGPT.app", "1.0.0", "2DC432GLL2"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "home");
    fs::create_directories(root_ / "home");
    if (c.old.name == "Claude.app" && c.agent == core::Agent::Codex) c.old = {"ChatGPT.app"};
    installOld(c.old);
    fakes.server->reset();
    fakes.server->put(c.agent == core::Agent::Codex ? "/latest/mac-intel" : "/latest/mac",
                      c.bytes(), "\"r" + std::to_string(++built_) + "\"");
    const std::string before = snapshot(root_ / "home", {".quorvantix"});
    auto m = make();
    auto result = m->desktop().install({}, c.agent, true, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(snapshot(root_ / "home", {".quorvantix"}), before);
    EXPECT_TRUE(entriesStartingWith(tools(), "desktop-backup-").empty());
    expectNoTemporaries();
  }
  expectPairedMounts();
}

// Without force a present app is only recorded and nothing is fetched; with
// force it is replaced and kept in a backup folder; an app of the system or
// one that runs is not replaced, and a full disk stops before any download.
TEST_F(GUIInstall, ForceAndNoForce) {
  installOld({"Claude.app", "1.0.0"});
  fakes.server->put("/latest/mac", image({"Claude.app", "1.1.0"}), "\"n1\"");
  auto m = make();
  ASSERT_TRUE(m->desktop().install({}, core::Agent::Claude, false, {}));
  EXPECT_EQ(fileRequests("/latest/mac"), 0);
  EXPECT_EQ(m->rows().state(core::Agent::Claude).guiVersion, "1.0.0");
  EXPECT_NE(readFile(tools() / "claude/inspected.json").find("\"guiVersion\":\"1.0.0\""),
            std::string::npos);

  const std::string old = snapshot(apps() / "Claude.app");
  ASSERT_TRUE(m->desktop().install({}, core::Agent::Claude, true, {}));
  EXPECT_EQ(m->rows().state(core::Agent::Claude).guiVersion, "1.1.0");
  auto backups = entriesStartingWith(tools(), "desktop-backup-");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(snapshot(fs::path(backups[0]) / "Claude.app"), old);

  // A running app is not replaced.
  const fs::path exe = apps() / "Claude.app/Contents/MacOS/Claude";
  SpawnOptions spawn;
  spawn.argv = {"sh", "-c", "sleep 30", exe.string()};
  spawn.searchPath = processMachineEnv().path;
  auto running = Subprocess::spawn(spawn);
  ASSERT_TRUE(running);
  auto busy = m->desktop().install({}, core::Agent::Claude, true, {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "请先保存任务并退出桌面版，再更新");
  running->kill(SIGKILL);
  running->wait();

  // Codex installed by the system: no update from here.
  qv::testing::makeBundle(programs_.applications, {"ChatGPT.app", "1.0.0", "2DC432GLL2"}, vendor_);
  auto system = m->desktop().install({}, core::Agent::Codex, true, {});
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().message(), "这个桌面版由系统安装，请使用它自己的更新入口");

  auto o = options();
  o.freeDiskBytes = [](const std::string&) -> Result<std::int64_t> { return 1 << 20; };
  fs::remove_all(apps() / "Claude.app");
  fakes.server->reset();
  auto full = make(std::move(o))->desktop().install({}, core::Agent::Claude, false, {});
  ASSERT_FALSE(full);
  EXPECT_EQ(installFailureOf(full.error())->code, "disk");
  EXPECT_TRUE(fakes.server->requests().empty());
  expectPairedMounts();
}

// The offline bundle comes first and alone: its installer is used without a
// request, and a bundle whose installer does not match its manifest stops
// the install with no other source tried.
TEST_F(GUIInstall, OfflineBundleFirstAndAlone) {
  const fs::path bundle = offlineBundle();
  const std::string bytes = image({"Claude.app", "1.3.0"});
  writeFile(bundle / "gui/claude.dmg", bytes);
  Json manifest = {{"os", kPlatformProfile.goos},
                   {"arch", kPlatformProfile.arch},
                   {"buildRoot", "/build/out/tools"},
                   {"files", {{"gui/claude.dmg", sha256Hex(bytes)}}},
                   {"gui", {{"claude", {{"URL", "https://x.invalid/c.dmg"}, {"Format", "dmg"}}}}}};
  writeFile(bundle / "manifest.json", manifest.dump());
  fakes.server->put("/latest/mac", image({"Claude.app", "9.9.9"}), "\"x\"");

  auto m = make();
  ASSERT_TRUE(m->desktop().install({}, core::Agent::Claude, false, {}));
  EXPECT_EQ(m->rows().state(core::Agent::Claude).guiVersion, "1.3.0");
  EXPECT_TRUE(fakes.server->requests().empty());

  writeFile(bundle / "gui/claude.dmg", bytes + "changed");
  auto changed = m->desktop().install({}, core::Agent::Claude, true, {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "离线资源校验失败，请重新获取完整资源包");
  EXPECT_TRUE(fakes.server->requests().empty());
  EXPECT_EQ(m->rows().state(core::Agent::Claude).guiVersion, "1.3.0");
  expectPairedMounts();
}

// When the new app cannot be moved into place the old one goes back.
TEST_F(GUIInstall, FailedRenameRolledBack) {
  installOld({"Claude.app", "1.0.0"});
  fakes.server->put("/latest/mac", image({"Claude.app", "1.2.0"}), "\"f1\"");
  const std::string before = snapshot(root_ / "home", {".quorvantix"});
  auto o = options();
  o.guiRenameForTesting = [](const std::string& from, const std::string& to) -> Status {
    if (from.find("/.quorvantix-") != std::string::npos) return fail("rename refused");
    return ::qv::renameNoReplace(from, to);
  };
  auto m = make(std::move(o));
  auto result = m->desktop().install({}, core::Agent::Claude, true, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "rename refused");
  EXPECT_EQ(snapshot(root_ / "home", {".quorvantix"}), before);
  expectNoTemporaries();
  expectPairedMounts();
}

// An install killed (SIGKILL) at random moments from the unpacking to the
// swap: the process runs it in a child of its own, as an engine would, with
// an older app in place on every other trial. Each time, the next manager
// has ended what the stand-ins were still running, detached the image and
// removed the unpacking folder and the copy; ~/Applications holds no app
// but a whole one, and an install then completes.
TEST_F(GUIInstall, KilledAtAnyMomentTheNextManagerCleansUpAndInstalls) {
  const fs::path bundle = offlineClaude();
  const std::string attached =
      (root_ / ("tmp/quorvantix-hdiutil-" + std::to_string(::getuid()))).string();

  const auto trials = qv::testing::killTrials(40, 20s);
  std::mt19937 rng(std::random_device{}());
  std::chrono::microseconds span{0};
  int kills = 0;
  for (int trial = 0; trial <= trials.count && std::chrono::steady_clock::now() < trials.deadline;
       ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    useManifest(bundle, formats[trial % 2]);
    fs::remove_all(root_ / "home");
    fs::create_directories(root_ / "home");
    const bool old = trial % 4 < 2;
    if (old) installOld({"Claude.app", "1.0.0"});

    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child does only what an engine's install does, and leaves
      // without running anything of the parent's.
      auto installed = make()->desktop().install({}, core::Agent::Claude, true, {});
      ::_exit(installed ? 0 : 1);
    }
    int status = 0;
    if (trial == 0) {
      // The first run is not killed: it measures how long an install takes.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      span = std::chrono::duration_cast<std::chrono::microseconds>(
          (std::chrono::steady_clock::now() - started) * 1.1);
    } else {
      std::uniform_int_distribution<long> at(0, span.count());
      std::this_thread::sleep_until(started + std::chrono::microseconds(at(rng)));
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ++kills;
    }

    // A program the killed process was starting shares its descriptors
    // until it has become the new program; the killed one is dead all the
    // same to the next manager, which starts at once.
    auto m = make();
    // Nothing of the killed install still runs, and nothing it made stays.
    EXPECT_EQ(qv::testing::run({"pgrep", "-a", "-f", quoteRegex(root_.string())}).out, "");
    expectNoTemporaries();
    std::vector<std::string> left;
    for (const auto& e : entriesStartingWith(attached, ""))
      if (e.ends_with(".attached")) left.push_back(e);
    for (const auto& e : entriesStartingWith(tools() / "running", ""))
      if (e.ends_with(".tool")) left.push_back(e);
    EXPECT_EQ(left, std::vector<std::string>{});
    // An app in place is a whole one.
    if (fs::exists(apps() / "Claude.app")) {
      EXPECT_TRUE(verified());
    }

    auto again = m->desktop().install({}, core::Agent::Claude, true, {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(m->rows().state(core::Agent::Claude).guiVersion, "1.3.0");
    EXPECT_TRUE(verified());
    expectNoTemporaries();
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(kills, 0);
  std::printf("killed the desktop-app install %d times\n", kills);
}

// Kills stepped onto each move of the swap in ~/Applications, and onto the
// next manager's undoing of it. Each time the manager started next leaves
// exactly one whole app in place, the old one where there was one (where
// there was none, the new one once its move was made), no backup folder and
// no record of the swap, and its state names that app.
TEST_F(GUIInstall, KilledOnEachMoveOfTheSwapTheNextManagerLeavesOneWholeApp) {
  useManifest(offlineClaude(), "zip");
  struct Step {
    const char* name;
    bool old;        // an older app is in place
    int move;        // the move of the install the kill falls on (1 or 2)
    bool afterMove;  // the kill falls just after it, else just before
    bool killUndo;   // the next manager is killed after its first move too
  };
  const Step steps[] = {
      {"before the old app leaves its place", true, 1, false, false},
      {"between the two moves", true, 1, true, false},
      {"after the new app is in place", true, 2, true, false},
      {"again while the next manager puts the old app back", true, 2, true, true},
      {"before the only move", false, 1, false, false},
      {"after the only move", false, 1, true, false},
  };
  // Each kill is a move of the process's own: its hook raises SIGKILL.
  auto killing = [&](int at, bool afterMove) {
    auto o = options();
    o.guiRenameForTesting = [at, afterMove, moves = 0](const std::string& from,
                                                       const std::string& to) mutable -> Status {
      const bool here = ++moves == at;
      if (here && !afterMove) ::raise(SIGKILL);
      auto moved = ::qv::renameNoReplace(from, to);
      if (here) ::raise(SIGKILL);
      return moved;
    };
    return o;
  };
  auto killedIn = [&](const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
      work();
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  };

  const auto trials = qv::testing::killTrials(std::size(steps), 30s);
  int kills = 0;
  for (int trial = 0; trial < trials.count && std::chrono::steady_clock::now() < trials.deadline;
       ++trial) {
    const Step& step = steps[trial % std::size(steps)];
    SCOPED_TRACE("trial " + std::to_string(trial) + ", killed " + step.name);
    fs::remove_all(root_ / "home");
    fs::create_directories(root_ / "home");
    if (step.old) installOld({"Claude.app", "1.0.0"});
    const std::string old = step.old ? snapshot(apps() / "Claude.app") : "";

    ASSERT_TRUE(killedIn([&] {
      (void)make(killing(step.move, step.afterMove))
          ->desktop()
          .install({}, core::Agent::Claude, true, {});
    })) << "the install ended before its kill";
    ++kills;
    if (step.killUndo) {
      ASSERT_TRUE(killedIn([&] { (void)make(killing(1, true)); }))
          << "the next manager made no move";
      ++kills;
    }

    auto m = make();
    std::vector<std::string> inApps;
    for (const auto& e : entriesStartingWith(apps(), ""))
      inApps.push_back(fs::path(e).filename().string());
    EXPECT_TRUE(entriesStartingWith(tools(), "desktop-backup-").empty());
    EXPECT_TRUE(entriesStartingWith(tools(), "desktop-swap-").empty());
    expectNoTemporaries();
    const auto row = m->rows().state(core::Agent::Claude);
    if (step.old) {
      EXPECT_EQ(inApps, std::vector<std::string>{"Claude.app"});
      EXPECT_EQ(snapshot(apps() / "Claude.app"), old);
      EXPECT_TRUE(row.guiInstalled);
      EXPECT_EQ(row.guiVersion, "1.0.0");
    } else if (step.afterMove) {
      EXPECT_EQ(inApps, std::vector<std::string>{"Claude.app"});
      EXPECT_TRUE(verified());
      EXPECT_TRUE(row.guiInstalled);
      EXPECT_EQ(row.guiVersion, "1.3.0");
    } else {
      EXPECT_EQ(inApps, std::vector<std::string>{});
      EXPECT_FALSE(row.guiInstalled);
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("killed the desktop-app swap %d times\n", kills);
}

}  // namespace
}  // namespace qv::installer
