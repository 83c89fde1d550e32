// Offline bundles built over the loopback mirrors with the stand-in runtime
// and npm, then imported by a second engine on a machine of its own.
#include "installer/tool_offline_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "installer/tool_download.h"
#include "installer/tool_manager.h"
#include "installer/tool_test_util.h"
#include "testing/mac_bundles.h"
#include "testing/npm_mirrors.h"
#include "testing/test_files.h"
#include "testing/tls_fakes.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using ::qv::testing::readFile;
using ::qv::testing::snapshot;
using ::qv::testing::writeFile;

// The build user's machine with login profiles and tools of the user's own
// that the build must leave alone, and the mirrors serving the stand-in
// runtime and npm; the bundle goes to root/out.
class OfflinePreparation : public ToolTreeTest {
 public:
  void SetUp() override {
    ToolTreeTest::SetUp();
    fixtures_ = root_ / "fixtures";
    ::qv::testing::writeStandInNpm(root_ / "runtime", fixtures_);
    mirrors_.emplace(root_ / "runtime", fakes_);
    out_ = root_ / "out";
    writeFile(root_ / "home/.profile", "export PATH=$HOME/bin:$PATH\n");
    writeFile(root_ / "home/.zshrc", "# the user's own\n");
    ::qv::testing::writeScript(tools() / "bin/claude", "echo '0.1.0 (Claude Code)'");
    home_ = snapshot(root_ / "home");
  }
  std::vector<std::string> targets() { return mirrors_->targets(); }
  OfflineBuild setup(bool desktopApps = false) {
    OfflineBuild b;
    b.platform = platform_;
    b.options.registry = mirrors_->registry;
    b.options.nodeDist = mirrors_->dist;
    b.options.goos = "linux";
    b.options.arch = "amd64";
    b.options.desktopApps = desktopApps;
    b.options.gui.proxy = ProxyConfig{.httpsProxy = fakes_.proxy->url()};
    b.client = newDownloadClientWithAllow(
        allowedDownloadURL, {.proxy = *b.options.gui.proxy, .caFile = fakes_.ca.caFile});
    return b;
  }
  Status prepare(const fs::path& dir, OfflineBuild b) {
    return PrepareOffline(
        {}, dir.string(), [this](const std::string& l) { lines_.push_back(l); }, std::move(b));
  }
  Status prepare(bool desktopApps = false) { return prepare(out_, setup(desktopApps)); }
  // The build user's files are as they were and no PATH block was written.
  void expectHomeUntouched() {
    EXPECT_EQ(snapshot(root_ / "home"), home_);
    EXPECT_EQ(platform_->pathBlocks.load(), 0);
  }
  // Places the bundle in an application bundle beside a copy of an engine
  // program and gives a manager of a second machine, root/user, that has no
  // network source at all.
  std::unique_ptr<ToolManager> importer() {
    const fs::path contents = root_ / "Q.app/Contents";
    fs::create_directories(contents / "MacOS");
    fs::copy_file("/bin/true", contents / "MacOS/quorvantix-engine");
    fs::create_directories(contents / "Resources");
    fs::rename(out_, contents / "Resources/quorvantix-offline");
    user_ = std::make_shared<TestPlatform>(root_ / "user");
    user_->program = (contents / "MacOS/quorvantix-engine").string();
    ToolManagerOptions options;
    options.goos = "linux";
    options.arch = "amd64";
    return std::make_unique<ToolManager>(user_, options);
  }
  Json manifest(const fs::path& bundle) { return Json::parse(readFile(bundle / "manifest.json")); }

  ::qv::testing::DownloadFakes& fakes_ = ::qv::testing::downloadFakes();
  std::optional<::qv::testing::NpmMirrors> mirrors_;
  fs::path fixtures_, out_;
  std::string home_;
  std::vector<std::string> lines_;
  std::shared_ptr<TestPlatform> user_;
};

// Every entry under a folder, links included, by relative path.
std::vector<std::string> entries(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string());
  return out;
}

// Where the vendors ship no desktop app: the bundle holds both tools, no
// link and none of the build's leftovers, every file listed with its
// digest; a machine with no network installs both tools from it.
TEST_F(OfflinePreparation, ToolsOnlyBundleImportsOnASecondEngine) {
  // Asked for by a relative name: the folder and the records are absolute.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  Status built = prepare("out", setup());
  fs::current_path(cwd);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "正在准备私有 Node.js，无需安装系统环境……"),
            lines_.end());
  // Every line is Chinese, and none claims a PATH change the isolated build
  // does not make.
  for (const auto& line : lines_) {
    EXPECT_TRUE(std::any_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0xE4;
    })) << line;
    EXPECT_EQ(line.find("PATH"), std::string::npos) << line;
  }

  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(out_)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"manifest.json", "tools"}));
  for (const char* gone : {"bin", "npm-cache", "npmrc", "npm-globalrc"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(out_ / "tools" / gone))) << gone;
  Json files = Json::object();
  for (const auto& name : entries(out_)) {
    const fs::path p = out_ / name;
    EXPECT_FALSE(fs::is_symlink(p)) << name;
    if (fs::is_regular_file(p) && name != "manifest.json") files[name] = sha256Hex(readFile(p));
  }
  // The runtime's npm link became the file it pointed to.
  const fs::path npm = out_ / "tools/node/v24.2.0/bin/npm";
  EXPECT_EQ(readFile(npm),
            readFile(out_ / "tools/node/v24.2.0/lib/node_modules/npm/bin/npm-cli.js"));
  EXPECT_EQ(::qv::testing::modeOf(npm), 0700u);

  const Json m = manifest(out_);
  EXPECT_EQ(m["os"], kPlatformProfile.goos);
  EXPECT_EQ(m["arch"], kPlatformProfile.arch);
  EXPECT_EQ(m["buildRoot"], (out_ / "tools").string());
  EXPECT_EQ(m["files"], files);
  EXPECT_EQ(m["gui"], Json::object());
  // The keys keep the manifest's own order.
  const std::string text = readFile(out_ / "manifest.json");
  EXPECT_TRUE(text.starts_with("{\n  \"os\": ")) << text.substr(0, 40);
  EXPECT_LT(text.find("\"buildRoot\""), text.find("\"files\""));
  EXPECT_EQ(::qv::testing::modeOf(out_), 0700u);
  // No cask was asked for.
  for (const auto& t : targets()) EXPECT_EQ(t.find("/cask/"), std::string::npos) << t;
  expectHomeUntouched();

  auto user = importer();
  ASSERT_TRUE(user->installCLI({}, core::Agent::Claude, false, {}));
  ASSERT_TRUE(user->installCLI({}, core::Agent::Codex, false, {}));
  const fs::path userTools = root_ / "user/home/.quorvantix/tools";
  EXPECT_EQ(shellOutput({(userTools / "bin/claude").string(), "--version"}),
            "2.1.0 (Claude Code)\n");
  EXPECT_EQ(shellOutput({(userTools / "bin/codex").string(), "--version"}), "codex-cli 0.9.0\n");
  EXPECT_EQ(user->npm().readEntry(core::Agent::Codex)->program,
            (userTools / "node/v24.2.0/bin/node").string());
}

// Where desktop apps exist: both installers beside the tools, Codex's as the
// cask gives it and checked against its digest, Claude's from the vendor's
// offline download with the cask's version; the second engine finds both.
TEST_F(OfflinePreparation, DesktopInstallersFromTheCaskAndTheVendor) {
  const std::string vendor = "https://" + std::string(downloadHosts()[6]);
  const std::string codexBytes = "codex disk image";
  const std::string claudeBytes = "claude offline disk image";
  fakes_.server->put("/homebrew-bottles/api/cask/claude.json",
                     Json{{"version", "1.5.0,build9"},
                          {"url", vendor + "/Claude-1.5.0.zip"},
                          {"sha256", std::string(64, 'a')}}
                         .dump(),
                     "\"k1\"");
  fakes_.server->put("/homebrew-bottles/api/cask/chatgpt.json",
                     Json{{"version", "2.2.0"},
                          {"url", vendor + "/ChatGPT-2.2.0.dmg"},
                          {"sha256", sha256Hex(codexBytes)}}
                         .dump(),
                     "\"k2\"");
  fakes_.server->put("/ChatGPT-2.2.0.dmg", codexBytes, "\"c2\"");
  fakes_.server->put("/api/desktop/darwin/x64/offline/latest/redirect", claudeBytes, "\"c1\"");
  ASSERT_TRUE(prepare(true));

  EXPECT_EQ(readFile(out_ / "gui/claude.dmg"), claudeBytes);
  EXPECT_EQ(readFile(out_ / "gui/codex.dmg"), codexBytes);
  EXPECT_EQ(::qv::testing::modeOf(out_ / "gui/claude.dmg"), 0600u);
  const Json m = manifest(out_);
  EXPECT_EQ(m["gui"]["claude"],
            (Json{{"URL", "https://" + std::string(downloadHosts()[7]) +
                              "/api/desktop/darwin/x64/offline/latest/redirect"},
                  {"FallbackURL", ""},
                  {"SHA256", ""},
                  {"SHA1", ""},
                  {"Version", "1.5.0"},
                  {"Format", "dmg"}}));
  EXPECT_EQ(m["gui"]["codex"]["SHA256"], sha256Hex(codexBytes));
  EXPECT_EQ(m["files"]["gui/codex.dmg"], sha256Hex(codexBytes));
  EXPECT_FALSE(fs::exists(out_ / "download-cache"));
  // The cask's own Claude file was never fetched.
  for (const auto& t : targets()) EXPECT_NE(t, "/Claude-1.5.0.zip");
  expectHomeUntouched();

  auto user = importer();
  auto claude = user->offline().gui(core::Agent::Claude);
  ASSERT_TRUE(claude) << claude.error().message();
  EXPECT_EQ(readFile(claude->first), claudeBytes);
  EXPECT_EQ(claude->second.Version, "1.5.0");
  auto codex = user->offline().gui(core::Agent::Codex);
  ASSERT_TRUE(codex) << codex.error().message();
  EXPECT_EQ(codex->second.Format, "dmg");
}

// A folder that is there already, or cannot be made, is refused before
// anything is written; any later failure removes the folder it made.
TEST_F(OfflinePreparation, FailuresLeaveNoBundle) {
  writeFile(out_ / "keep.txt", "mine");
  const std::string before = snapshot(root_);
  auto exists = prepare();
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), "离线输出目录必须不存在：这个文件夹已经存在");
  auto noParent = prepare(root_ / "missing/out", setup());
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().message(), "离线输出目录必须不存在：它所在的文件夹不存在");
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_TRUE(targets().empty());
  fs::remove_all(out_);

  struct Case {
    const char* name;
    std::function<void(OfflinePreparation&)> spoil;
    std::string error;
    bool desktopApps = false;
  } cases[] = {
      {"the registry fails",
       [](OfflinePreparation& t) {
         t.fakes_.server->fault("/@openai/codex/latest", {.status = 503});
       },
       "离线包准备失败：下载源暂时无法访问，请检查网络后重试。"},
      {"a link out of the tools",
       [](OfflinePreparation& t) {
         writeFile(t.root_ / "outside", "the build user's file");
         fs::create_symlink(t.root_ / "outside", t.fixtures_ / "@openai/codex/bin/extra");
       },
       "离线包存在外部链接"},
      {"a link to nothing",
       [](OfflinePreparation& t) {
         fs::create_symlink("missing.js", t.fixtures_ / "@openai/codex/bin/extra");
       },
       "离线包存在外部链接"},
      {"no cask answers", [](OfflinePreparation&) {},
       "离线包准备失败：下载源暂时无法访问，请检查网络后重试。", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    SetUp();
    c.spoil(*this);
    auto failed = prepare(c.desktopApps);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
    EXPECT_TRUE(failed.error().is(errDownloadUnavailable) == c.error.starts_with("离线包准备失败"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out_)));
    expectHomeUntouched();
  }
  // A link that stays inside the tools is copied in its place.
  fs::remove_all(root_);
  SetUp();
  fs::create_symlink("codex.js", fixtures_ / "@openai/codex/bin/alias.js");
  ASSERT_TRUE(prepare());
  bool found = false;
  for (const auto& name : entries(out_ / "tools/codex")) {
    if (!name.ends_with("/bin/alias.js")) continue;
    found = true;
    EXPECT_FALSE(fs::is_symlink(out_ / "tools/codex" / name));
    EXPECT_EQ(readFile(out_ / "tools/codex" / name), "echo codex-cli 0.9.0");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qv::installer
