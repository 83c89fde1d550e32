// The product's main road for real: the genuine Node.js v24 runtime from the
// mirror folder the set-up step built, and the real Claude Code and Codex
// packages through a registry that passes every request on to the one this
// machine's npm client uses. Nothing is faked but the hosts' names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "base/build_config.h"
#include "base/json.h"
#include "base/process.h"
#include "installer/download_source.h"
#include "installer/tool_download.h"
#include "installer/tool_manager.h"
#include "installer/tool_test_util.h"
#include "testing/engine_harness.h"
#include "testing/real_install/real_mirrors.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using ::qv::testing::readFile;

// The cache the set-up step fills: mirrors/node/ and tarballs/.
const fs::path kCache = QV_REAL_INSTALL_CACHE;

class RealInstall : public ToolTreeTest {
 public:
  static void SetUpTestSuite() {
    if (!fs::exists(kCache / "mirrors/node/index.json"))
      FAIL() << "no Node.js mirror in " << kCache
             << ": the set-up test real_install.node_mirror builds it from the npm registry";
    char tmpl[] = "/tmp/qv-real-tls-XXXXXX";
    tls_ = ::mkdtemp(tmpl);
    mirrors_ = new ::qv::testing::RealMirrors({.nodeMirror = kCache.string(),
                                               .tarballCache = (kCache / "tarballs").string(),
                                               .tlsDir = tls_.string()});
    // The engine's downloader trusts the run's CA as a development build does.
    ::setenv(build::kTestCaFileEnv, mirrors_->ca().caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete mirrors_;
    mirrors_ = nullptr;
    fs::remove_all(tls_);
  }

 protected:
  void SetUp() override {
    ToolTreeTest::SetUp();
    ASSERT_NE(mirrors_, nullptr);
    // npm, as the tool environment starts it, reaches the registry as a user
    // behind a proxy does: through the proxy named in the environment, with
    // the extra CA Node.js is told of.
    platform_->base.push_back("HTTPS_PROXY=" + mirrors_->proxyUrl());
    platform_->base.push_back("https_proxy=" + mirrors_->proxyUrl());
    platform_->base.push_back("NODE_EXTRA_CA_CERTS=" + mirrors_->ca().caFile);
  }
  // A manager of the build's registry and Node.js mirror, fetching through
  // the proxy with the verified downloader, its cache in the fresh home.
  ToolManager realManager() {
    ToolManagerOptions options;
    auto client = newDownloadClientWithAllow(
        allowedDownloadURL, {.proxy = ProxyConfig{.httpsProxy = mirrors_->proxyUrl()},
                             .caFile = mirrors_->ca().caFile});
    options.download = std::make_shared<ToolDownloader>(client, (tools() / "cache").string(),
                                                        allowedDownloadURL, sharedDownloadSlots());
    return ToolManager(platform_, options);
  }
  // What a command prints, run as a user's shell would: a plain PATH.
  std::string run(const std::vector<std::string>& argv) {
    RunOptions options;
    options.spawn.argv = argv;
    options.spawn.env = std::vector<std::string>{"HOME=" + (root_ / "home").string(),
                                                 "PATH=/usr/bin:/bin", "DISABLE_AUTOUPDATER=1"};
    options.spawn.pipeStdout = options.spawn.pipeStderr = true;
    options.timeout = std::chrono::seconds(60);
    auto result = runProcess(options);
    if (!result) return "did not start: " + result.error().message();
    if (!result->success())
      return "failed (" + std::to_string(result->exitCode) + "): " + result->out + result->err;
    return result->out;
  }
  static inline ::qv::testing::RealMirrors* mirrors_ = nullptr;
  static inline fs::path tls_;
};

TEST_F(RealInstall, BothAgentsFromTheRegistryWithThePrivateRuntime) {
  const auto index = Json::parse(readFile(kCache / "mirrors/node/index.json"));
  const std::string nodeVersion = index.at(0).at("version").get<std::string>();
  auto m = realManager();

  // Both installs at once, as two install tasks run them: they share one
  // runtime download.
  const auto started = std::chrono::steady_clock::now();
  Status results[2];
  std::vector<std::string> lines[2];
  std::thread installs[2];
  const char* agents[2] = {"claude", "codex"};
  for (int i = 0; i < 2; ++i)
    installs[i] = std::thread([&, i] {
      results[i] = m.installCLI({}, agents[i], false,
                                [&, i](const std::string& line) { lines[i].push_back(line); });
    });
  for (auto& t : installs) t.join();
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::testing::Test::RecordProperty("install_seconds", std::to_string(seconds));
  std::printf("both command-line tools installed in %.1f s\n", seconds);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(results[i]) << agents[i] << ": " << results[i].error().message() << "\n"
                            << readFile(tools() / "diagnostics" /
                                        (std::string(agents[i]) + ".jsonl"));
    EXPECT_EQ(lines[i].back(), "正在设置命令行全局 PATH……") << agents[i];
  }

  // The private runtime is the mirror's newest v24, checked and recorded.
  const fs::path node = tools() / "node" / nodeVersion / "bin/node";
  EXPECT_EQ(readFile(tools() / "node/active.json"), R"({"path":")" + node.string() + R"("})");
  EXPECT_EQ(run({node.string(), "--version"}), nodeVersion + "\n");
  EXPECT_TRUE(fs::is_symlink(node.parent_path() / "npm"));
  // The two installs shared one download of the runtime: the mirror sent
  // the archive whole once. A transfer that the downloader gave up on and
  // tried again (its headers or its bytes late on a loaded machine) is part
  // of that one download, so the archive may have been asked for more often.
  const std::string archive =
      "/mirrors/node/" + nodeVersion + "/node-" + nodeVersion + "-linux-x64.tar.gz";
  const auto served = mirrors_->mirrorServed();
  EXPECT_EQ(std::count(served.begin(), served.end(), archive), 1)
      << "sent whole: " << ::testing::PrintToString(served)
      << "\nasked for: " << ::testing::PrintToString(mirrors_->mirrorRequests());

  // The launchers print the real tools' versions, which the rows recorded.
  const std::string claude = run({(tools() / "bin/claude").string(), "--version"});
  const std::string codex = run({(tools() / "bin/codex").string(), "--version"});
  std::printf("claude --version: %scodex --version: %s", claude.c_str(), codex.c_str());
  EXPECT_TRUE(std::regex_search(claude, std::regex(R"(^\d+\.\d+\.\d+ \(Claude Code\)\n$)")))
      << claude;
  EXPECT_TRUE(std::regex_search(codex, std::regex(R"(^codex-cli \d+\.\d+\.\d+\n$)"))) << codex;
  EXPECT_NE(claude.find(m.state("claude").cliVersion), std::string::npos) << claude;
  EXPECT_NE(codex.find(m.state("codex").cliVersion), std::string::npos) << codex;
  EXPECT_EQ(platform_->pathBlocks.load(), 2);

  // Claude Code's launcher runs the native program its postinstall put in
  // place; Codex's runs its script with the private runtime, which finds the
  // native program of its platform package.
  auto claudeEntry = m.readEntry("claude");
  auto codexEntry = m.readEntry("codex");
  ASSERT_TRUE(claudeEntry && codexEntry);
  EXPECT_TRUE(claudeEntry->args.empty());
  EXPECT_TRUE(claudeEntry->program.ends_with("/@anthropic-ai/claude-code/bin/claude.exe"));
  EXPECT_EQ(codexEntry->program, node.string());

  // Every package npm fetched came through the pass-through, the platform
  // packages with their native programs among them, and nothing was asked of
  // any other host.
  const auto stats = mirrors_->stats();
  EXPECT_TRUE(stats.failures.empty()) << ::testing::PrintToString(stats.failures);
  auto asks = [&](const std::string& part) {
    return std::any_of(stats.tarballs.begin(), stats.tarballs.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(asks("/@anthropic-ai/claude-code-linux-x64/-/"))
      << ::testing::PrintToString(stats.tarballs);
  EXPECT_TRUE(asks("-linux-x64.tgz")) << ::testing::PrintToString(stats.tarballs);
  EXPECT_TRUE(mirrors_->proxy().refused().empty())
      << ::testing::PrintToString(mirrors_->proxy().refused());
  std::printf("registry: %zu documents, %zu tarballs (%d fetched upstream, the rest from %s)\n",
              stats.documents.size(), stats.tarballs.size(), stats.upstreamTarballs,
              (kCache / "tarballs").c_str());
}

// The same road driven as the window drives it: the built engine's install
// action for each agent, with nothing but a fresh home, the proxy and the
// run's CA in its environment. A new login shell then finds both tools
// through the PATH block the install wrote.
TEST_F(RealInstall, TheEngineInstallActionPutsBothToolsOnTheLoginPath) {
  // The engine inherits this process's environment, set as a user's would
  // be: a fresh home, bash, a plain PATH, the proxy, and the CA that
  // Node.js is told of (in place of any the machine names). The upstream
  // fetches of the pass-through keep the proxy settings it started with.
  ::qv::testing::ScopedEnv env;
  env.set("HOME", (root_ / "home").c_str());
  env.set("SHELL", "/bin/bash");
  env.set("PATH", "/usr/bin:/bin");
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("HTTPS_PROXY", mirrors_->proxyUrl().c_str());
  env.set("https_proxy", mirrors_->proxyUrl().c_str());
  env.set("NODE_EXTRA_CA_CERTS", mirrors_->ca().caFile.c_str());
  auto engine = ::qv::testing::EngineProcess::start(QV_ENGINE_PATH);
  const std::string home = engine.home();
  int id = 0;
  // The reply to one request; the state lines pushed meanwhile are passed
  // over. A real install may take minutes on a loaded machine.
  auto act = [&](const std::string& action, const std::string& agent) {
    const std::string rid = "i" + std::to_string(++id);
    Json request{{"id", rid}, {"action", action}};
    if (!agent.empty()) request["agent"] = agent;
    EXPECT_TRUE(engine.send(request.dump()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = engine.readLine(std::chrono::seconds(5));
      if (!line) continue;
      auto j = parseJson(*line);
      if (j && jsonString(*j, "id") == rid) return *j;
    }
    ADD_FAILURE() << "no reply to " << action << " " << agent;
    return Json();
  };
  Json last;
  for (const char* agent : {"claude", "codex"}) {
    const Json reply = last = act("install", agent);
    ASSERT_EQ(jsonString(reply, "error"), "") << reply.dump();
    ASSERT_TRUE(reply.contains("state")) << reply.dump();
    EXPECT_EQ(jsonString(reply["state"]["view"], "notice"), "安装好了，现在可以接上。")
        << agent << ": " << reply["state"]["view"].dump() << "\n"
        << readFile(fs::path(home) / ".quorvantix/tools/diagnostics" /
                    (std::string(agent) + ".jsonl"));
  }
  const Json rows = last.value("state", Json::object()).value("statuses", Json::array());
  EXPECT_EQ(rows.size(), 2u) << last.dump();
  for (const Json& row : rows) EXPECT_EQ(row.value("installed", false), true) << row.dump();

  // A login shell of the user, started afresh with nothing but the home:
  // the profile's block puts the tool folder on its PATH.
  RunOptions login;
  login.spawn.argv = {"/bin/bash", "-lc",
                      "command -v claude codex; claude --version; codex --version"};
  login.spawn.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin",
                                             "SHELL=/bin/bash", "DISABLE_AUTOUPDATER=1"};
  login.spawn.pipeStdout = login.spawn.pipeStderr = true;
  login.timeout = std::chrono::seconds(60);
  auto shell = runProcess(login);
  ASSERT_TRUE(shell);
  const std::string bin = home + "/.quorvantix/tools/bin/";
  std::vector<std::string> lines;
  std::istringstream out(shell->out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << shell->out << shell->err;
  EXPECT_EQ(lines[0], bin + "claude");
  EXPECT_EQ(lines[1], bin + "codex");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\d+\.\d+\.\d+ \(Claude Code\))")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(codex-cli \d+\.\d+\.\d+)"))) << lines[3];
  engine.closeInput();
  engine.waitExit(std::chrono::seconds(30));
}

}  // namespace
}  // namespace qv::installer
