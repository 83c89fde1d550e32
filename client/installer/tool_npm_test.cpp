#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/process.h"
#include "base/strings.h"
#include "installer/download_source.h"
#include "installer/install_failure.h"
#include "installer/tool_download.h"
#include "installer/tool_manager.h"
#include "installer/tool_test_util.h"
#include "testing/archive_fixtures.h"
#include "testing/npm_mirrors.h"
#include "testing/test_files.h"
#include "testing/tls_fakes.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using ::qv::testing::readFile;
using ::qv::testing::writeFile;

using ::qv::testing::writeScript;

TEST(NpmEntry, BinForms) {
  ::qv::testing::TempDir dir("qv-npm-entry");
  const fs::path prefix = dir.path();
  const fs::path claude = prefix / "lib/node_modules/@anthropic-ai/claude-code";
  struct Case {
    std::string bin;  // the package.json member's JSON
    std::string program;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {R"({"claude":"cli.js"})", "/n/bin/node", {(claude / "cli.js").string()}, ""},
      {R"("bin/claude.exe")", (claude / "bin/claude.exe").string(), {}, ""},
      {R"({"claude":"./bin/../bin/c"})", (claude / "bin/c").string(), {}, ""},
      {R"({"other":"x.js"})", "", {}, "无效的命令行入口"},
      {R"({"claude":"../x.js"})", "", {}, "无效的命令行入口"},
      {R"({"claude":"/usr/bin/x"})", "", {}, "无效的命令行入口"},
      {R"({"claude":"a\\b.js"})", "", {}, "无效的命令行入口"},
      {R"(".")", "", {}, "无效的命令行入口"},
      {R"(7)", "", {}, "package.json: bin is neither a text nor an object"},
  };
  for (const auto& c : cases) {
    writeFile(claude / "package.json",
              R"({"name":"@anthropic-ai/claude-code","bin":)" + c.bin + "}");
    auto entry = npmEntry(prefix.string(), "/n/bin/node", core::Agent::Claude, "linux");
    if (c.error.empty()) {
      ASSERT_TRUE(entry) << c.bin << ": " << entry.error().message();
      EXPECT_EQ(entry->program, c.program) << c.bin;
      EXPECT_EQ(entry->args, c.args) << c.bin;
    } else {
      ASSERT_FALSE(entry) << c.bin;
      EXPECT_EQ(entry.error().message(), c.error) << c.bin;
    }
  }
  fs::remove(claude / "package.json");
  EXPECT_FALSE(npmEntry(prefix.string(), "/n/bin/node", core::Agent::Claude, "linux"));
}

TEST(NpmChecks, SafeVersionsAndChecksums) {
  for (const std::string& v : std::vector<std::string>{"1.0.0", "24.1.0", "2.1.348",
                                                       "1.0.0-beta.1+b7", std::string(64, '1')})
    EXPECT_TRUE(safeVersion(v)) << v;
  for (const std::string& v : std::vector<std::string>{"", "v1.0.0", "1.0/../x", "1 0", "1;rm",
                                                       "１.0", std::string(65, '1')})
    EXPECT_FALSE(safeVersion(v)) << v;

  const std::string a(64, 'a'), b(64, 'b');
  const std::string sums =
      a + "  node-v24.1.0-linux-x64.tar.gz\n" + "short node-v24.1.0-darwin-x64.tar.gz\n" + b +
      "  *node-v24.1.0-darwin-x64.tar.gz\n" + "x y z node-v24.1.0-linux-x64.tar.gz\n";
  EXPECT_EQ(checksumFor(sums, "node-v24.1.0-linux-x64.tar.gz"), a);
  EXPECT_EQ(checksumFor(sums, "node-v24.1.0-darwin-x64.tar.gz"), b);  // a later line replaces
  EXPECT_EQ(checksumFor(sums, "node-v24.1.0-linux-arm64.tar.gz"), "");
}

// A launcher runs its entry with the caller's arguments, with the runtime's
// folder first on the PATH, whatever quotes the paths hold.
TEST_F(ToolTreeTest, LauncherQuotesEveryPath) {
  const fs::path odd = root_ / "it's \"odd\" $HOME";
  writeScript(odd / "bin/node", "echo \"node: $*\"; echo \"path: ${PATH%%:*}\"");
  auto m = manager();
  ToolEntry entry{(odd / "bin/node").string(), {(odd / "cli.js").string()}, "1.0.0"};
  EXPECT_EQ(launcherScript("/r/n'x/bin/node", {"/p", {"/a'b"}, ""}),
            "#!/bin/sh\nexport PATH='/r/n'\"'\"'x/bin':\"$PATH\"\nexec '/p' '/a'\"'\"'b' \"$@\"\n");
  EXPECT_EQ(launcherScript("", {"/p", {}, ""}), "#!/bin/sh\nexec '/p' \"$@\"\n");
  ASSERT_TRUE(m.npm().writeLauncher(core::Agent::Codex, entry));
  EXPECT_EQ(::qv::testing::modeOf(tools() / "bin/codex"), 0700u);
  EXPECT_EQ(readFile(tools() / "bin/codex"), launcherScript("", entry));
  // Run as the shell reads it: every quote and $ survives.
  writeScript(root_ / "launcher", launcherScript(entry.program, entry).substr(10));
  EXPECT_EQ(shellOutput({(root_ / "launcher").string(), "--version", "a b"}),
            "node: " + (odd / "cli.js").string() +
                " --version a b\npath: " + (odd / "bin").string() + "\n");
}

// The stand-in Node.js runtime and npm (testing/npm_mirrors.h) in the tools
// tree, with both agents' packages in the fixtures folder.
class NpmInstall : public ToolTreeTest {
 protected:
  void SetUp() override {
    ToolTreeTest::SetUp();
    runtime_ = tools() / "node/v24.1.0";
    fixtures_ = root_ / "fixtures";
    ::qv::testing::writeStandInNpm(runtime_, fixtures_);
  }
  std::string node() const { return (runtime_ / "bin/node").string(); }
  std::vector<std::string> progress_;
  ProgressFn progress() {
    return [this](const std::string& line) { progress_.push_back(line); };
  }
  fs::path runtime_, fixtures_;
};

TEST_F(NpmInstall, InstallsBothAgentsAsManagedTools) {
  auto m = manager();
  ASSERT_TRUE(m.npm().installPackage({}, core::Agent::Claude, "2.1.0", node(), progress()));
  ASSERT_TRUE(m.npm().installPackage({}, core::Agent::Codex, "0.9.0", node(), progress()));
  // npm ran with scripts off; only the package's own postinstall ran.
  const std::string args = readFile(fixtures_ / "npm.args");
  EXPECT_NE(args.find("--ignore-scripts=true"), std::string::npos) << args;
  EXPECT_EQ(args.find("--ignore-scripts=false"), std::string::npos) << args;
  EXPECT_NE(args.find("run-script postinstall"), std::string::npos) << args;
  EXPECT_NE(args.find("--registry https://registry.qv.test"), std::string::npos) << args;
  EXPECT_NE(args.find("@openai/codex@0.9.0"), std::string::npos) << args;

  auto claude = m.npm().readEntry(core::Agent::Claude);
  auto codex = m.npm().readEntry(core::Agent::Codex);
  ASSERT_TRUE(claude && codex);
  EXPECT_EQ(claude->version, "2.1.0");
  EXPECT_TRUE(claude->program.starts_with((tools() / "claude/2.1.0-").string())) << claude->program;
  EXPECT_TRUE(
      claude->program.ends_with("/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe"));
  EXPECT_TRUE(claude->args.empty());
  EXPECT_EQ(codex->program, node());
  ASSERT_EQ(codex->args.size(), 1u);
  EXPECT_TRUE(codex->args[0].ends_with("/lib/node_modules/@openai/codex/bin/codex.js"));
  // No temporary prefix is left, the rows say installed, and the launchers run.
  for (const char* agent : {"claude", "codex"})
    for (const auto& e : fs::directory_iterator(tools() / agent))
      EXPECT_FALSE(e.path().filename().string().starts_with("install-")) << e.path();
  EXPECT_TRUE(m.rows().state(core::Agent::Claude).cliInstalled);
  EXPECT_EQ(m.rows().state(core::Agent::Codex).cliVersion, "0.9.0");
  EXPECT_TRUE(m.cliReady(core::Agent::Codex));
  EXPECT_EQ(shellOutput({(tools() / "bin/claude").string(), "--version"}), "2.1.0 (Claude Code)\n");
  EXPECT_EQ(shellOutput({(tools() / "bin/codex").string(), "--version"}), "codex-cli 0.9.0\n");
  EXPECT_EQ(platform_->pathBlocks.load(), 2);
  EXPECT_EQ(progress_.front(), "正在从国内镜像安装 Claude Code 命令行版本……");
  EXPECT_EQ(progress_.back(), "正在设置命令行全局 PATH……");
  // An isolated manager leaves the user's login profiles alone.
  ASSERT_TRUE(
      manager({}, true).npm().installPackage({}, core::Agent::Codex, "0.9.0", node(), progress()));
  EXPECT_EQ(platform_->pathBlocks.load(), 2);
}

// npm's and the check's failures are classified from their output and exit
// status, every step leaves its line in the diagnostics log, and nothing of
// the failed install stays.
TEST_F(NpmInstall, FailuresAreClassifiedLoggedAndLeaveNothing) {
  auto m = manager();
  writeFile(fixtures_ / "fail", "");
  auto failed = m.npm().installPackage({}, core::Agent::Codex, "0.9.0", node(), progress());
  ASSERT_FALSE(failed);
  const InstallFailure* f = installFailureOf(failed.error());
  ASSERT_NE(f, nullptr) << failed.error().message();
  EXPECT_EQ(f->code, "disk");
  EXPECT_EQ(f->stage, "npm");
  EXPECT_EQ(f->source, "npmmirror");
  EXPECT_EQ(f->nativeCode, "0x00000001");
  EXPECT_FALSE(f->retryable);
  EXPECT_EQ(failed.error().message(), "命令行安装空间不足，请释放磁盘空间后重试。");
  fs::remove(fixtures_ / "fail");
  // A tool that does not start fails the check.
  writeFile(fixtures_ / "@openai/codex/bin/codex.js", "echo broken; exit 2");
  failed = m.npm().installPackage({}, core::Agent::Codex, "0.9.0", node(), progress());
  ASSERT_FALSE(failed);
  f = installFailureOf(failed.error());
  ASSERT_NE(f, nullptr) << failed.error().message();
  EXPECT_EQ(f->code, "installation");
  EXPECT_EQ(f->stage, "verify");
  EXPECT_EQ(f->nativeCode, "0x00000002");
  EXPECT_EQ(installErrorMessage(failed.error()),
            "安装未完成，请复制安装诊断查看具体原因。（0x00000002）");
  EXPECT_FALSE(fs::exists(tools() / "codex/active.json"));
  EXPECT_FALSE(fs::exists(tools() / "bin/codex"));
  for (const auto& e : fs::directory_iterator(tools() / "codex")) ADD_FAILURE() << e.path();
  EXPECT_FALSE(m.rows().state(core::Agent::Codex).cliInstalled);

  // The failed npm run, the good one and the failed check, in order.
  std::vector<std::string> steps;
  std::istringstream log(readFile(tools() / "diagnostics/codex.jsonl"));
  for (std::string line; std::getline(log, line);) {
    auto j = Json::parse(line);
    EXPECT_EQ(j["component"], "cli");
    EXPECT_EQ(j["source"], "npmmirror");
    steps.push_back(j["stage"].get<std::string>() + " " + j["result"].get<std::string>() + " " +
                    std::string(trimSpace(j["output"].get<std::string>())));
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"npm exit status 1 npm error code ENOSPC",
                                      "npm ok added 1 package", "verify exit status 2 broken"}));
}

// Right after a release the registry can name a newest version that its
// package document does not list yet: npm's newest is installed in its
// place and recorded as what it is. A dependency's missing version, or the
// refusal of npm's newest too, stays a failure.
TEST_F(NpmInstall, AVersionNotListedYetFallsBackToTheNewestListed) {
  const std::string asked = "@anthropic-ai/claude-code@2.1.5";
  const std::string newest = "@anthropic-ai/claude-code@latest";
  struct Case {
    std::string unlisted;           // the lines of the stand-in's "unlisted"
    std::string version;            // recorded; empty when the install fails
    std::vector<std::string> runs;  // the packages npm was asked for, in order
  } cases[] = {
      // The stand-in's package is 2.1.0 whatever version it was asked for.
      {asked + "\n", "2.1.0", {asked, newest}},
      {newest + "\n", "2.1.5", {asked}},
      {asked + " @anthropic-ai/claude-code-linux-x64@2.1.5\n", "", {asked}},
      {asked + "\n" + newest + "\n", "", {asked, newest}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unlisted);
    fs::remove_all(tools() / "claude");
    fs::remove(fixtures_ / "npm.args");
    writeFile(fixtures_ / "unlisted", c.unlisted);
    auto m = manager();
    auto done = m.npm().installPackage({}, core::Agent::Claude, "2.1.5", node(), progress());
    std::vector<std::string> runs;
    std::istringstream args(readFile(fixtures_ / "npm.args"));
    for (std::string line; std::getline(args, line);)
      if (line.starts_with("install ")) runs.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(runs, c.runs);
    auto entry = m.npm().readEntry(core::Agent::Claude);
    if (c.version.empty()) {
      ASSERT_FALSE(done);
      const InstallFailure* f = installFailureOf(done.error());
      ASSERT_NE(f, nullptr) << done.error().message();
      EXPECT_EQ(f->stage, "npm");
      EXPECT_FALSE(entry);
      for (const auto& e : fs::directory_iterator(tools() / "claude")) ADD_FAILURE() << e.path();
      continue;
    }
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->version, c.version);
    EXPECT_EQ(m.rows().state(core::Agent::Claude).cliVersion, c.version);
    EXPECT_TRUE(entry->program.starts_with((tools() / ("claude/" + c.version + "-")).string()))
        << entry->program;
  }

  // npm's newest must name a version that is safe as a folder's name.
  fs::remove_all(tools() / "claude");
  writeFile(fixtures_ / "unlisted", asked + "\n");
  writeFile(fixtures_ / "@anthropic-ai/claude-code/package.json",
            R"({"name":"@anthropic-ai/claude-code","version":"2.1/../x","bin":"bin/claude.exe"})");
  auto m = manager();
  auto failed = m.npm().installPackage({}, core::Agent::Claude, "2.1.5", node(), progress());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "安装源返回了无效的软件信息");
  EXPECT_FALSE(m.npm().readEntry(core::Agent::Claude));
  for (const auto& e : fs::directory_iterator(tools() / "claude")) ADD_FAILURE() << e.path();
}

// Cancelling during npm's run kills npm and what it started.
TEST_F(NpmInstall, CancelKillsNpmsGroup) {
  auto m = manager();
  writeFile(fixtures_ / "hang", "");
  std::stop_source stop;
  std::thread canceller([&] {
    for (int i = 0; i < 300 && readFile(fixtures_ / "npm.pid").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  auto result =
      m.npm().installPackage(stop.get_token(), core::Agent::Claude, "2.1.0", node(), progress());
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(errCancelled));
  const pid_t group = std::stoi(readFile(fixtures_ / "npm.pid"));
  int alive = -1;
  for (int i = 0; i < 100 && alive != 0; ++i) {
    alive = runningInGroup(group);
    if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(alive, 0);
  for (const auto& e : fs::directory_iterator(tools() / "claude")) ADD_FAILURE() << e.path();
}

// A Node.js archive becomes the private runtime; a folder of the same version
// that does not run is moved aside first, so it cannot block the install.
TEST_F(ToolTreeTest, NodeArchiveReplacesABrokenFolder) {
  using ::qv::testing::ArchiveItem;
  const std::string top = "node-v24.1.0-linux-x64/";
  const std::string archive = ::qv::testing::buildArchive(
      ArchiveFormat::kTarGz,
      {{top + "bin/node", AE_IFREG, "#!/bin/sh\necho v24.1.0\n", "", 0755},
       {top + "lib/node_modules/npm/bin/npm-cli.js", AE_IFREG, "// npm\n"},
       {top + "bin/npm", AE_IFLNK, "", "../lib/node_modules/npm/bin/npm-cli.js", 0777}});
  writeFile(root_ / "node.tar.gz", archive);
  writeScript(tools() / "node/v24.1.0/bin/node", "exit 1");
  ToolManagerOptions options;
  options.goos = "linux";
  options.arch = "amd64";
  ToolManager m(platform_, options);
  auto node = m.node().installArchive({}, (root_ / "node.tar.gz").string(), "v24.1.0");
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(*node, (tools() / "node/v24.1.0/bin/node").string());
  EXPECT_EQ(m.node().path(), *node);
  EXPECT_EQ(readFile(tools() / "node/active.json"), R"({"path":")" + *node + R"("})");
  int broken = 0;
  for (const auto& e : fs::directory_iterator(tools() / "node")) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("stage-")) << name;
    broken += name.starts_with("v24.1.0.broken-");
  }
  EXPECT_EQ(broken, 1);
  // The recorded runtime is reused while it answers v24; a v22 one is not.
  bool recorded = false;
  ToolManager again(platform_, options);
  EXPECT_EQ(again.node().reusable({}, recorded), *node);
  writeScript(*node, "echo v22.9.0");
  EXPECT_FALSE(again.node().reusable({}, recorded));
  EXPECT_TRUE(recorded);
}

}  // namespace
}  // namespace qv::installer

namespace qv::installer {
namespace {

// The npm registry and the Node.js mirror as TLS fakes on loopback
// (testing/npm_mirrors.h), reached through the CONNECT proxy by the real
// downloader.
class Mirrors : public NpmInstall {
 public:
  void SetUp() override {
    NpmInstall::SetUp();
    mirrors_.emplace(runtime_, fakes_);
    registry_ = mirrors_->registry;
    dist_ = mirrors_->dist;
    archive_ = mirrors_->archive;
    // The stand-in runtime made by NpmInstall is not the private one here.
    fs::remove_all(tools() / "node");
  }
  std::string runtimeArchive(std::vector<::qv::testing::ArchiveItem> extra) const {
    return mirrors_->runtimeArchive(std::move(extra));
  }
  void put(const std::string& path, const std::string& body) { mirrors_->put(path, body); }
  void sums(const std::string& text) { mirrors_->sums(text); }
  void release(const std::string& package, const std::string& doc) {
    mirrors_->release(package, doc);
  }
  ToolManager mirrored(bool isolate = false) {
    ToolManagerOptions options;
    options.registry = registry_;
    options.nodeDist = dist_;
    options.goos = "linux";
    options.arch = "amd64";
    options.isolate = isolate;
    auto client = newDownloadClientWithAllow(
        allowedDownloadURL,
        {.proxy = ProxyConfig{.httpsProxy = fakes_.proxy->url()}, .caFile = fakes_.ca.caFile});
    options.downloadShare = downloads_;
    options.download = std::make_shared<ToolDownloader>(client, (tools() / "cache").string(),
                                                        allowedDownloadURL, downloads_);
    return ToolManager(platform_, options);
  }
  std::vector<std::string> targets() { return mirrors_->targets(); }
  std::vector<std::string> nodeFolder() {
    std::vector<std::string> names;
    if (fs::exists(tools() / "node"))
      for (const auto& e : fs::directory_iterator(tools() / "node"))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  ::qv::testing::DownloadFakes& fakes_ = ::qv::testing::downloadFakes();
  std::optional<::qv::testing::NpmMirrors> mirrors_;
  std::string registry_, dist_, archive_;
};

TEST_F(Mirrors, RuntimeFetchedVerifiedThenReusedWithoutTheNetwork) {
  auto m = mirrored();
  std::vector<std::string> lines;
  auto node = m.node().ensure({}, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(*node, (tools() / "node/v24.2.0/bin/node").string());
  EXPECT_EQ(lines.front(), "正在准备私有 Node.js，无需安装系统环境……");
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/mirrors/node/index.json", "/mirrors/node/v24.2.0/SHASUMS256.txt",
                           "/mirrors/node/v24.2.0/node-v24.2.0-linux-x64.tar.gz"}));
  EXPECT_EQ(nodeFolder(), (std::vector<std::string>{"active.json", "v24.2.0"}));
  EXPECT_TRUE(fs::is_symlink(tools() / "node/v24.2.0/bin/npm"));

  // A good v24 runtime is reused without a single request: the proxy opens
  // no tunnel.
  fakes_.server->reset();
  fakes_.proxy->reset();
  auto again = mirrored().node().ensure({}, [](const std::string&) {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *node);
  EXPECT_TRUE(targets().empty());
  EXPECT_TRUE(fakes_.proxy->tunnels().empty());

  // A recorded runtime of an older line is replaced by the newest v24.
  put("index.json", R"([{"version":"v24.2.0"}])");
  sums(sha256Hex(archive_) + "  node-v24.2.0-linux-x64.tar.gz\n");
  writeScript(tools() / "node/v22.9.0/bin/node", "echo v22.9.0");
  writeFile(tools() / "node/active.json",
            R"({"path":")" + (tools() / "node/v22.9.0/bin/node").string() + R"("})");
  auto replaced = mirrored().node().ensure({}, [](const std::string&) {});
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(*replaced, *node);
  EXPECT_EQ(readFile(tools() / "node/active.json"), R"({"path":")" + *node + R"("})");
}

TEST_F(Mirrors, RuntimeRefusals) {
  // An archive with the given extra entries, listed with its right digest.
  auto serve = [](Mirrors& t, std::vector<::qv::testing::ArchiveItem> extra) {
    t.archive_ = t.runtimeArchive(std::move(extra));
    t.sums(sha256Hex(t.archive_) + "  node-v24.2.0-linux-x64.tar.gz\n");
    t.put("v24.2.0/node-v24.2.0-linux-x64.tar.gz", t.archive_);
  };
  struct Case {
    const char* name;
    std::function<void(Mirrors&)> setUp;
    std::string error;  // the message, or its start
    const Sentinel* kind = nullptr;
  } cases[] = {
      {"a wrong digest",
       [](Mirrors& t) { t.sums(std::string(64, 'a') + "  node-v24.2.0-linux-x64.tar.gz\n"); },
       "下载文件校验失败，请重新下载"},
      {"a short digest",
       [](Mirrors& t) { t.sums(std::string(63, 'a') + "  node-v24.2.0-linux-x64.tar.gz\n"); },
       "没有找到运行环境校验信息"},
      {"a line past 131,072 bytes",
       [](Mirrors& t) {
         t.sums(std::string(131072, '#') + "\n" + sha256Hex(t.archive_) +
                "  node-v24.2.0-linux-x64.tar.gz\n");
       },
       "没有找到运行环境校验信息"},
      {"no v24 release", [](Mirrors& t) { t.put("index.json", R"([{"version":"v22.1.0"}])"); },
       "installer prerequisite unavailable", &errPrerequisiteUnavailable},
      {"an unsafe version", [](Mirrors& t) { t.put("index.json", R"([{"version":"v24./../x"}])"); },
       "installer prerequisite unavailable", &errPrerequisiteUnavailable},
      {"a mirror that fails",
       [](Mirrors& t) { t.fakes_.server->fault("/mirrors/node/index.json", {.status = 503}); },
       "installer download unavailable", &errDownloadUnavailable},
      {"no checksum list",
       [](Mirrors& t) {
         t.fakes_.server->fault("/mirrors/node/v24.2.0/SHASUMS256.txt", {.status = 404});
       },
       "installer download unavailable", &errDownloadUnavailable},
      {"a link out of the runtime",
       [serve](Mirrors& t) {
         serve(t, {{"bin/evil", AE_IFLNK, "", "../../../../etc/passwd", 0777}});
       },
       "unsafe symlink"},
      {"a hard link",
       [serve](Mirrors& t) {
         serve(t, {{"bin/node2", AE_IFREG, "", "node-v24.2.0-linux-x64/bin/node", 0755, true}});
       },
       "unsupported archive entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    SetUp();
    c.setUp(*this);
    auto node = mirrored().node().ensure({}, [](const std::string&) {});
    ASSERT_FALSE(node);
    EXPECT_TRUE(node.error().message().starts_with(c.error)) << node.error().message();
    if (c.kind) {
      EXPECT_TRUE(node.error().is(*c.kind));
    }
    EXPECT_TRUE(nodeFolder().empty()) << ::testing::PrintToString(nodeFolder());
  }
  EXPECT_TRUE(fakes_.proxy->refused().empty());
}

TEST_F(Mirrors, RegistryDocumentsAreChecked) {
  EXPECT_EQ(mirrored().npm().latest({}, core::Agent::Codex)->version, "0.9.0");
  struct Case {
    const char* doc;
  } cases[] = {
      {R"({"name":"@openai/codex-x","version":"0.9.0","dist":{"tarball":"https://registry.qv.test/x.tgz"}})"},
      {R"({"name":"@openai/codex","version":"0.9.0; rm -rf ~","dist":{"tarball":"https://registry.qv.test/x.tgz"}})"},
      {R"({"name":"@openai/codex","version":"0.9.0","dist":{"tarball":"https://elsewhere.invalid/x.tgz"}})"},
      {R"({"name":"@openai/codex","version":"0.9.0"})"},
      {R"(["@openai/codex"])"},
  };
  for (const auto& c : cases) {
    release("@openai/codex", c.doc);
    auto r = mirrored().npm().latest({}, core::Agent::Codex);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message(), "安装源返回了无效的软件信息") << c.doc;
  }
}

// The whole road: the registry's version, the verified runtime, npm, the
// launcher; then what a forced update does with no newer version and with a
// tool that some other installer put on the PATH.
TEST_F(Mirrors, InstallsFromTheMirrorsAndUpdatesOnlyWhatItManages) {
  auto m = mirrored();
  std::vector<std::string> lines;
  ASSERT_TRUE(m.installCLI({}, core::Agent::Codex, false,
                           [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(shellOutput({(tools() / "bin/codex").string(), "--version"}), "codex-cli 0.9.0\n");
  EXPECT_EQ(readFile(tools() / "bin/codex")
                .find("export PATH='" + (tools() / "node/v24.2.0/bin").string() + "'"),
            10u);
  EXPECT_EQ(platform_->pathBlocks.load(), 1);
  EXPECT_EQ(lines.back(), "正在设置命令行全局 PATH……");

  // Installed already: only the PATH block again.
  const std::string npmRuns = readFile(fixtures_ / "npm.args");
  lines.clear();
  ASSERT_TRUE(m.installCLI({}, core::Agent::Codex, false,
                           [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"正在设置命令行全局 PATH……",
                                             "命令行版本已安装，正在检查桌面版……"}));
  // A forced update to a version that is not newer does nothing.
  ASSERT_TRUE(m.installCLI({}, core::Agent::Codex, true, [](const std::string&) {}));
  EXPECT_EQ(readFile(fixtures_ / "npm.args"), npmRuns);

  // Claude Code found on the PATH, not managed here: its update is refused.
  tool(root_ / "bin/claude", "echo '1.0.0 (Claude Code)'");
  auto refused = m.installCLI({}, core::Agent::Claude, true, [](const std::string&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "这个命令行由其他安装器管理，请使用原渠道更新");
  EXPECT_EQ(readFile(fixtures_ / "npm.args"), npmRuns);
}

// The registry is asked while the recorded runtime is checked. A recorded
// runtime that runs is used without a request to the Node.js mirror; a
// registry that fails is the error shown whether a runtime is recorded or
// not, and neither npm nor a download of the runtime follows.
TEST_F(Mirrors, RegistryAskedWhileTheRecordedRuntimeIsChecked) {
  struct Case {
    const char* name;
    bool recorded;
    bool registryFails;
  } cases[] = {
      {"a recorded runtime, the registry answers", true, false},
      {"a recorded runtime, the registry fails", true, true},
      {"no runtime, the registry fails", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    SetUp();
    if (c.recorded) {
      ASSERT_TRUE(mirrored().node().ensure({}, [](const std::string&) {}));
    }
    const auto folder = nodeFolder();
    const std::size_t asked = targets().size();
    if (c.registryFails) fakes_.server->fault("/@openai/codex/latest", {.status = 503});
    auto done = mirrored().installCLI({}, core::Agent::Codex, false, [](const std::string&) {});
    const auto all = targets();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(asked), all.end()),
              std::vector<std::string>{"/@openai/codex/latest"});
    EXPECT_EQ(nodeFolder(), folder);
    if (c.registryFails) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().is(errDownloadUnavailable)) << done.error().message();
      EXPECT_FALSE(fs::exists(fixtures_ / "npm.args"));
    } else {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(shellOutput({(tools() / "bin/codex").string(), "--version"}), "codex-cli 0.9.0\n");
    }
  }
}

TEST_F(Mirrors, NoDownloaderMeansUnavailable) {
  ToolManagerOptions options;
  ToolManager m(platform_, options);
  auto failed = m.installCLI({}, core::Agent::Codex, false, [](const std::string&) {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(errDownloadUnavailable));
  EXPECT_FALSE(fs::exists(tools() / "node"));
}

}  // namespace
}  // namespace qv::installer
