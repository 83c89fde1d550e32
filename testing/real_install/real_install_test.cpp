// The product's main road for real: the genuine Node.js v24 runtime from the
// mirror folder the set-up step built, and the real Claude Code and Codex
// packages through a registry that passes every request on to the one this
// machine's npm client uses. Nothing is faked but the hosts' names.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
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
#include "testing/fake_relay.h"
#include "testing/real_install/real_mirrors.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using ::qv::testing::readFile;

// The cache the set-up step fills: mirrors/node/ and tarballs/.
const fs::path kCache = QV_REAL_INSTALL_CACHE;

// Names the home whose tools the connected part uses; set only for the
// process that runs in the loopback-only namespace.
constexpr char kConnectedHomeEnv[] = "QV_REAL_INSTALL_CONNECTED_HOME";

// A user's own Anthropic credentials, which must never reach the relay.
constexpr char kUsersShellKey[] = "sk-ant-api03-users-own-shell-key";
constexpr char kUsersHelperKey[] = "sk-ant-api03-users-own-helper-key";

// A stock Debian account: /etc/skel's .profile (which sources .bashrc) and
// .bashrc (which returns early when not interactive), an Anthropic key
// exported at the top of .bashrc, ~/.local/bin, and a key helper of the
// user's in Claude Code's settings.
void seedDebianHome(const fs::path& home) {
  for (const char* name : {".profile", ".bashrc"})
    fs::copy_file(fs::path("/etc/skel") / name, home / name, fs::copy_options::overwrite_existing);
  ::qv::testing::writeFile(home / ".bashrc", std::string("export ANTHROPIC_API_KEY=") +
                                                 kUsersShellKey + "\n" +
                                                 readFile(home / ".bashrc"));
  fs::create_directories(home / ".local/bin");
  fs::create_directories(home / ".claude");
  ::qv::testing::writeFile(home / ".claude/settings.json",
                           std::string("{\n  \"apiKeyHelper\": \"echo ") + kUsersHelperKey +
                               "\",\n  \"theme\": \"dark\"\n}\n");
}

// Brings up the loopback interface of a new network namespace, which starts
// out down.
bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return up;
}

// The genuine tools look up hosts of their own (updates, telemetry, plugin
// lists) and wait for each answer; in a namespace of its own mounts, name
// lookups go to the loopback, where nothing answers, and give up after a
// second instead of five. Without it the run only takes longer.
void quickNameLookups(const fs::path& dir) {
  const fs::path conf = dir / "resolv.conf";
  ::qv::testing::writeFile(conf, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    std::printf("name lookups keep the machine's settings: %s\n", std::strerror(errno));
}

// What a command prints when bash runs it as a login shell of the user
// would, and how it ended.
struct ShellRun {
  bool ok = false;
  std::string out, err;
};
// The engine's restore at uninstall, run on home as a user's uninstaller
// starts it; true when it ran and succeeded.
bool restoredAtUninstall(const std::string& home) {
  RunOptions restore;
  restore.spawn.argv = {QV_ENGINE_PATH, "--restore-on-uninstall"};
  restore.spawn.env = std::vector<std::string>{"HOME=" + home, "RELAY_HOME=" + home,
                                               "PATH=/usr/bin:/bin", "SHELL=/bin/bash"};
  restore.timeout = std::chrono::seconds(60);
  auto restored = runProcess(restore);
  return restored && restored->success();
}

ShellRun loginShell(const std::string& home, const std::string& command) {
  RunOptions options;
  options.spawn.argv = {"/bin/bash", "-l", "-c", command};
  options.spawn.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin",
                                               "SHELL=/bin/bash", "LANG=C.UTF-8"};
  options.spawn.cwd = home;
  options.spawn.pipeStdout = options.spawn.pipeStderr = true;
  options.timeout = std::chrono::seconds(90);
  auto result = runProcess(options);
  if (!result) return {false, "", "did not start: " + result.error().message()};
  return {result->success(), result->out, result->err};
}

// What a command prints when a program that reads no start-up file of the
// user's starts it: an editor's task, a desktop launcher, a script. how is
// "bash -c" or "sh -c" (the shell then runs command), or "env -i" (command
// is the program and its arguments, split at blanks, which env runs with
// nothing but HOME and PATH).
ShellRun startedAs(const std::string& how, const std::string& home, const std::string& path,
                   const std::string& command) {
  RunOptions options;
  options.spawn.env =
      std::vector<std::string>{"HOME=" + home, "PATH=" + path, "SHELL=/bin/bash", "LANG=C.UTF-8"};
  if (how == "env -i") {
    options.spawn.argv = {"/usr/bin/env", "-i", "HOME=" + home, "PATH=" + path};
    std::istringstream words(command);
    for (std::string w; words >> w;) options.spawn.argv.push_back(w);
  } else {
    options.spawn.argv = {how == "sh -c" ? "/bin/sh" : "/bin/bash", "-c", command};
    // A key of the user's own in the environment stays out of the requests.
    options.spawn.env->push_back("OPENAI_API_KEY=sk-users-own-openai-key");
  }
  options.spawn.cwd = home;
  options.spawn.pipeStdout = options.spawn.pipeStderr = true;
  options.timeout = std::chrono::seconds(90);
  auto result = runProcess(options);
  if (!result) return {false, "", "did not start: " + result.error().message()};
  return {result->success(), result->out, result->err};
}

class RealInstall : public ToolTreeTest {
 public:
  static void SetUpTestSuite() {
    if (!fs::exists(kCache / "mirrors/node/index.json"))
      FAIL() << "no Node.js mirror in " << kCache
             << ": the set-up test real_install.node_mirror builds it from the npm registry";
    tls_ = std::make_unique<::qv::testing::TempDir>("qv-real-tls");
    mirrors_ = new ::qv::testing::RealMirrors({.nodeMirror = kCache.string(),
                                               .tarballCache = (kCache / "tarballs").string(),
                                               .tlsDir = tls_->path()});
    // The engine's downloader trusts the run's CA as a development build does.
    ::setenv(build::kTestCaFileEnv, mirrors_->ca().caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete mirrors_;
    mirrors_ = nullptr;
    tls_.reset();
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
    options.downloadShare = downloads_;
    options.download = std::make_shared<ToolDownloader>(client, (tools() / "cache").string(),
                                                        allowedDownloadURL, downloads_);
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
  static inline std::unique_ptr<::qv::testing::TempDir> tls_;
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
  for (int i = 0; i < 2; ++i)
    installs[i] = std::thread([&, i] {
      results[i] = m.installCLI({}, core::kAllAgents[i], false,
                                [&, i](const std::string& line) { lines[i].push_back(line); });
    });
  for (auto& t : installs) t.join();
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::testing::Test::RecordProperty("install_seconds", std::to_string(seconds));
  std::printf("both command-line tools installed in %.1f s\n", seconds);
  for (int i = 0; i < 2; ++i) {
    const std::string agent(core::agentId(core::kAllAgents[i]));
    ASSERT_TRUE(results[i]) << agent << ": " << results[i].error().message() << "\n"
                            << readFile(tools() / "diagnostics" / (agent + ".jsonl"));
    EXPECT_EQ(lines[i].back(), "正在设置命令行全局 PATH……") << agent;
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
  EXPECT_NE(claude.find(m.rows().state(core::Agent::Claude).cliVersion), std::string::npos)
      << claude;
  EXPECT_NE(codex.find(m.rows().state(core::Agent::Codex).cliVersion), std::string::npos) << codex;
  EXPECT_EQ(platform_->pathBlocks.load(), 2);

  // Claude Code's launcher runs the native program its postinstall put in
  // place; Codex's runs its script with the private runtime, which finds the
  // native program of its platform package.
  auto claudeEntry = m.npm().readEntry(core::Agent::Claude);
  auto codexEntry = m.npm().readEntry(core::Agent::Codex);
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
// action for each agent in a stock Debian account, with nothing but the
// home, the proxy and the run's CA in its environment. A new login shell
// then finds both tools through the PATH block the install wrote into the
// profile bash reads; both agents are connected and run against the fake
// relay with nothing but loopback (ConnectedTools below), and the restore
// gives the user's files back.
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
  seedDebianHome(home);
  const auto before = ::qv::testing::fileTree(home);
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
  engine.closeInput();
  engine.waitExit(std::chrono::seconds(30));

  // The block went into ~/.profile, which bash reads here; a new
  // ~/.bash_profile would have hidden it (and ~/.local/bin with it).
  EXPECT_FALSE(fs::exists(fs::path(home) / ".bash_profile"));
  EXPECT_NE(readFile(fs::path(home) / ".profile").find("# quorvantix-path-start"),
            std::string::npos);

  // A login shell of the user, started afresh with nothing but the home:
  // the profile's block puts the tool folder on its PATH.
  const ShellRun shell = loginShell(
      home, "command -v claude codex; claude --version; codex --version; echo \"$PATH\"");
  const std::string bin = home + "/.quorvantix/tools/bin/";
  std::vector<std::string> lines;
  std::istringstream out(shell.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << shell.out << shell.err;
  EXPECT_EQ(lines[0], bin + "claude");
  EXPECT_EQ(lines[1], bin + "codex");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\d+\.\d+\.\d+ \(Claude Code\))")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(codex-cli \d+\.\d+\.\d+)"))) << lines[3];
  EXPECT_NE((":" + lines[4] + ":").find(":" + home + "/.local/bin:"), std::string::npos)
      << lines[4];

  // The connected part runs in a network namespace of its own, where only
  // loopback exists: the tools' own calls home go nowhere. Root may make
  // one; CI runs as root, so there a namespace that cannot be made fails.
  RunOptions probe;
  probe.spawn.argv = {"unshare", "-n", "-m", "true"};
  probe.spawn.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  probe.timeout = std::chrono::seconds(10);
  auto probed = runProcess(probe);
  const bool isolated = probed && probed->success();
  if (!isolated && ::qv::testing::runningInCI())
    ADD_FAILURE() << "unshare -n -m cannot make a network namespace here";
  if (isolated) {
    RunOptions connected;
    connected.spawn.argv = {"unshare",
                            "-n",
                            "-m",
                            fs::read_symlink("/proc/self/exe").string(),
                            "--gtest_also_run_disabled_tests",
                            "--gtest_filter=ConnectedTools.DISABLED_*"};
    connected.spawn.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                                   std::string(kConnectedHomeEnv) + "=" + home,
                                                   "TMPDIR=" + (root_ / "tmp").string()};
    fs::create_directories(root_ / "tmp");
    connected.spawn.pipeStdout = connected.spawn.pipeStderr = true;
    connected.timeout = std::chrono::minutes(8);
    const auto started = std::chrono::steady_clock::now();
    auto result = runProcess(connected);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->success()) << result->out << result->err;
    // A filter that matched nothing would pass as well.
    EXPECT_NE(result->out.find("[  PASSED  ] "), std::string::npos) << result->out;
    EXPECT_EQ(result->out.find("[  PASSED  ] 0 tests."), std::string::npos) << result->out;
    std::printf("%s", result->out.c_str());
    std::printf("both agents connected and run in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }

  // The restore gives every file of the user's back, byte for byte, and
  // leaves no profile that was not there.
  ASSERT_TRUE(restoredAtUninstall(home));
  const auto after = ::qv::testing::fileTree(home);
  for (const auto& [path, file] : before) {
    // The engine's own folder is no file of the user's; a write it had just
    // begun when the home was read leaves a temporary file there.
    if (path.starts_with(".quorvantix/")) continue;
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path;
    EXPECT_EQ(it->second, file) << path;
  }
  for (const char* name : {".bash_profile", ".bash_login", ".zprofile"})
    EXPECT_FALSE(fs::exists(fs::path(home) / name)) << name;
  if (!isolated) GTEST_SKIP() << "the connected agents need unshare -n -m, which failed here";
}

// Sends one request to the engine, an id of its own added, and returns its
// reply; a null reply (the failure added) when none came within a minute.
Json actOn(::qv::testing::EngineProcess& engine, Json request) {
  static int ids = 0;
  const std::string id = "a" + std::to_string(++ids);
  request["id"] = id;
  EXPECT_TRUE(engine.send(request.dump()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = engine.readLine(std::chrono::seconds(5));
    if (!line) continue;
    auto j = parseJson(*line);
    if (j && jsonString(*j, "id") == id) return *j;
  }
  ADD_FAILURE() << "no reply to " << jsonString(request, "action");
  return Json();
}

// The requests a genuine tool's run sent: it printed the relay's answer, and
// every request carries the relay key and no other credential of any kind;
// a streamed one names the model the engine configured. Header values are
// never printed: they would carry the keys.
// A Codex catalog whose one model the tool would never pick itself, so a
// request naming it shows the engine's choice arrived.
void serveCodexCatalog(::qv::testing::FakeRelay& relay) {
  relay.setCatalog("codex", "default",
                   {{"enabled", true},
                    {"source", "fake-relay"},
                    {"version", 1},
                    {"agent", "codex"},
                    {"tier", "default"},
                    {"default_model", "gpt-5.6-mini"},
                    {"models", Json::array({{{"id", "gpt-5.6-mini"},
                                             {"display_name", "Mini"},
                                             {"vendor", "openai"},
                                             {"context_window", 200000}}})}});
}

void expectTheRelayKeyAlone(const ::qv::testing::FakeRelay& relay, const ShellRun& run,
                            const std::string& path, const std::string& key,
                            const std::string& model) {
  EXPECT_TRUE(run.ok) << run.out << run.err;
  EXPECT_NE(run.out.find(::qv::testing::FakeRelay::kStreamedReply), std::string::npos)
      << run.out << run.err;
  const auto requests = relay.requestsTo(path);
  ASSERT_FALSE(requests.empty()) << run.out << run.err;
  bool named = false;
  for (const auto& r : requests) {
    EXPECT_TRUE(r.header("authorization") == "Bearer " + key) << "not the relay key alone";
    for (const auto& [name, value] : r.headers) {
      EXPECT_TRUE(name != "x-api-key" && name != "api-key" && name != "cookie") << name;
      for (const char* own : {"sk-ant-", "sk-users-own"})
        EXPECT_EQ(value.find(own), std::string::npos) << "a key of the user's in " << name;
    }
    EXPECT_EQ(r.body.find("sk-ant-"), std::string::npos) << "a key of the user's in the body";
    if (r.json().value("stream", false) && r.json().value("model", "") == model) named = true;
  }
  EXPECT_TRUE(named) << "no streamed request names " << model;
}

// The connected part of the test above, run only by it, inside a network
// namespace that has nothing but loopback: the fake relay, the engine that
// connects both agents from tickets, and each genuine tool once, as a
// script starts it (bash -l -c). Each request reaches the relay with the
// relay key and no other credential and names the model the engine
// configured, and the tool prints the relay's answer.
TEST(ConnectedTools, DISABLED_BothAgentsSendTheRelayKeyAlone) {
  const char* homeEnv = std::getenv(kConnectedHomeEnv);
  ASSERT_NE(homeEnv, nullptr)
      << "started by RealInstall.TheEngineInstallActionPutsBothToolsOnTheLoginPath";
  const std::string home = homeEnv;
  ASSERT_TRUE(loopbackUp()) << std::strerror(errno);
  ::qv::testing::TempDir scratch;
  quickNameLookups(scratch.path());

  QV_SERVE_TEST_ORIGIN(origin, relay);
  // Models the tools would never pick themselves, so a request naming them
  // shows the engine's choice arrived.
  relay.setCatalog(
      "claude", "default",
      {{"enabled", true},
       {"source", "fake-relay"},
       {"version", 1},
       {"agent", "claude"},
       {"tier", "default"},
       {"default_model", "claude-opus-4-1"},
       {"models",
        Json::array(
            {{{"id", "claude-opus-4-1"}, {"display_name", "Opus"}, {"vendor", "anthropic"}},
             {{"id", "claude-haiku-4-5"}, {"display_name", "Haiku"}, {"vendor", "anthropic"}}})},
       {"claude_mode", "native"},
       {"claude_slots",
        {{"primary", "claude-opus-4-1"},
         {"sonnet", "claude-opus-4-1"},
         {"opus", "claude-opus-4-1"},
         {"haiku", "claude-haiku-4-5"}}}});
  serveCodexCatalog(relay);

  auto engine = ::qv::testing::EngineProcess::start(
      QV_ENGINE_PATH, {},
      {"RELAY_HOME=" + home, "HOME=" + home, "SHELL=/bin/bash", "PATH=/usr/bin:/bin"});
  for (const char* agent : {"claude", "codex"}) {
    const std::string rid = std::string("c-") + agent;
    Json request{{"id", rid},
                 {"action", "connect-ticket"},
                 {"agent", agent},
                 {"ticket", relay.mintTicket(agent)}};
    ASSERT_TRUE(engine.send(request.dump()));
    Json reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reply.is_null() && std::chrono::steady_clock::now() < deadline) {
      auto line = engine.readLine(std::chrono::seconds(5));
      if (!line) continue;
      auto j = parseJson(*line);
      if (j && jsonString(*j, "id") == rid) reply = *j;
    }
    ASSERT_FALSE(reply.is_null()) << "no reply to connect-ticket " << agent;
    ASSERT_EQ(jsonString(reply, "error"), "") << agent;
    const std::string notice = jsonString(reply["state"]["view"], "notice");
    EXPECT_TRUE(notice.starts_with(
        std::string(agent == std::string("claude") ? "Claude Code" : "Codex") + " 已经接上"))
        << agent << ": " << notice;
    // The user hears that their key helper is set aside.
    EXPECT_EQ(notice.find("apiKeyHelper") != std::string::npos, agent == std::string("claude"))
        << notice;
  }
  engine.closeInput();
  engine.waitExit(std::chrono::seconds(30));

  // The models the engine configured, as the tools will read them.
  const Json settings = Json::parse(readFile(fs::path(home) / ".claude/settings.json"));
  const std::string claudeModel = settings["env"].value("ANTHROPIC_MODEL", "");
  EXPECT_EQ(claudeModel, "claude-opus-4-1");
  EXPECT_FALSE(settings.contains("apiKeyHelper"));
  std::smatch m;
  const std::string config = readFile(fs::path(home) / ".codex/config.toml");
  ASSERT_TRUE(std::regex_search(config, m, std::regex(R"re((^|\n)model = "([^"]+)")re")));
  const std::string codexModel = m[2];
  EXPECT_EQ(codexModel, "gpt-5.6-mini");

  // The engine's codex also as a program started by one that reads no
  // start-up file of the user's (an editor's task, a launcher), on a PATH
  // that has the tool folder, as one inherited from a login session does.
  // zsh and fish, where installed, start it the same way.
  const std::string toolPath = home + "/.quorvantix/tools/bin:/usr/bin:/bin";
  const std::string codexExec = "codex exec --skip-git-repo-check 'Say hello.'";
  const struct {
    const char* agent;
    std::string how, command, path, model;
  } tools[] = {
      {"claude", "bash -l -c", "claude -p 'Say hello.'", "/v1/messages", claudeModel},
      {"codex", "bash -l -c", codexExec, "/v1/responses", codexModel},
      {"codex", "bash -c", codexExec, "/v1/responses", codexModel},
      {"codex", "sh -c", codexExec, "/v1/responses", codexModel},
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(std::string(t.agent) + " started by " + t.how);
    relay.clearRequests();
    const auto started = std::chrono::steady_clock::now();
    const ShellRun run = t.how == "bash -l -c" ? loginShell(home, t.command)
                                               : startedAs(t.how, home, toolPath, t.command);
    std::printf("%s (%s) answered in %.1f s\n", t.agent, t.how.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    expectTheRelayKeyAlone(relay, run, t.path, relay.keyFor(t.agent), t.model);
  }
  if (!fs::exists("/bin/zsh") && !fs::exists("/usr/bin/zsh"))
    std::printf("zsh is not installed here: codex was not started by zsh -c\n");
}

// Codex installed by the user, not by the engine, in a folder on their
// PATH, in a stock Debian account of its own: connected by the engine, it
// is started as editors, launchers and scripts start it, and as a login
// shell of a user whose profile names another folder for Codex
// (CODEX_HOME), which the engine learns from that login shell alone. Each
// time the relay sees the relay key alone and the configured model; the
// restore then gives back every file of the user's byte for byte.
TEST(ConnectedTools, DISABLED_TheUsersOwnCodexFindsItsKeyHoweverItIsStarted) {
  const char* homeEnv = std::getenv(kConnectedHomeEnv);
  ASSERT_NE(homeEnv, nullptr)
      << "started by RealInstall.TheEngineInstallActionPutsBothToolsOnTheLoginPath";
  ASSERT_TRUE(loopbackUp()) << std::strerror(errno);
  ::qv::testing::TempDir scratch;
  quickNameLookups(scratch.path());
  // The native program of the package the engine installed, which the
  // user's own codex runs.
  std::string native;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(homeEnv) / ".quorvantix/tools")) {
    const std::string p = e.path().string();
    if (p.find("/vendor/") != std::string::npos && p.ends_with("/bin/codex") &&
        e.is_regular_file()) {
      native = p;
      break;
    }
  }
  ASSERT_FALSE(native.empty()) << "no native codex under " << homeEnv;

  QV_SERVE_TEST_ORIGIN(origin, relay);
  serveCodexCatalog(relay);
  const std::string codexExec = "codex exec --skip-git-repo-check Say-hello.";
  const struct {
    const char* name;
    bool codexHome;  // the profile names ~/.config/codex as CODEX_HOME
    std::vector<std::string> hows;
  } homes[] = {
      {"the user's own codex", false, {"sh -c", "bash -c", "env -i"}},
      {"CODEX_HOME in the login profile", true, {"bash -l -c"}},
  };
  for (const auto& h : homes) {
    SCOPED_TRACE(h.name);
    const fs::path home = fs::path(scratch.path()) / (h.codexHome ? "named" : "own");
    fs::create_directories(home);
    seedDebianHome(home);
    ::qv::testing::writeFile(home / ".local/bin/codex",
                             "#!/bin/sh\nexec '" + native + "' \"$@\"\n");
    fs::permissions(home / ".local/bin/codex", fs::perms::owner_all);
    // The user's own settings, which the connection must leave as they are.
    const fs::path codexDir = h.codexHome ? home / ".config/codex" : home / ".codex";
    ::qv::testing::writeFile(codexDir / "config.toml",
                             "approval_policy = \"never\"\n\n[profiles.fast]\nmodel = \"o3\"\n");
    if (h.codexHome)
      ::qv::testing::writeFile(
          home / ".profile",
          readFile(home / ".profile") + "export CODEX_HOME=\"$HOME/.config/codex\"\n");
    const auto before = ::qv::testing::fileTree(home);

    // The engine's own environment names no CODEX_HOME.
    auto engine =
        ::qv::testing::EngineProcess::start(QV_ENGINE_PATH, {},
                                            {"RELAY_HOME=" + home.string(), "HOME=" + home.string(),
                                             "SHELL=/bin/bash", "PATH=/usr/bin:/bin"});
    const Json reply = actOn(
        engine,
        {{"action", "connect-ticket"}, {"agent", "codex"}, {"ticket", relay.mintTicket("codex")}});
    ASSERT_FALSE(reply.is_null());
    ASSERT_EQ(jsonString(reply, "error"), "");
    EXPECT_TRUE(jsonString(reply["state"]["view"], "notice").starts_with("Codex 已经接上"))
        << reply["state"]["view"].dump();
    // An MCP server added in the window goes into the config.toml this
    // codex reads.
    const Json saved = actOn(
        engine,
        {{"action", "mcp-save"},
         {"agent", "codex"},
         {"mcp", {{"name", "window-files"}, {"type", "stdio"}, {"command", "files-server"}}}});
    ASSERT_EQ(jsonString(saved, "error"), "");
    ASSERT_EQ(jsonString(actOn(engine, {{"action", "mcp-enable"},
                                        {"agent", "codex"},
                                        {"promptId", saved["state"]["mcp"]["codex"][0]["id"]}}),
                         "error"),
              "");
    engine.closeInput();
    engine.waitExit(std::chrono::seconds(30));
    // Written where this codex reads, and nowhere else.
    EXPECT_EQ(fs::exists(home / ".codex"), !h.codexHome);
    EXPECT_EQ(::qv::testing::modeOf(codexDir / "config.toml"), 0600u);

    const ShellRun listed = loginShell(home, "codex mcp list");
    EXPECT_TRUE(listed.ok) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("window-files"), std::string::npos) << listed.out << listed.err;

    const std::string path = home.string() + "/.local/bin:/usr/bin:/bin";
    for (const auto& how : h.hows) {
      SCOPED_TRACE(how);
      relay.clearRequests();
      const ShellRun run =
          how == "bash -l -c" ? loginShell(home, codexExec) : startedAs(how, home, path, codexExec);
      expectTheRelayKeyAlone(relay, run, "/v1/responses", relay.keyFor("codex"), "gpt-5.6-mini");
    }

    ASSERT_TRUE(restoredAtUninstall(home.string()));
    // Every file of the user's is back byte for byte (what codex itself
    // keeps beside them, its state and logs, stays). The contents are not
    // printed: they hold the user's keys.
    const auto after = ::qv::testing::fileTree(home);
    for (const auto& [file, content] : before) {
      auto it = after.find(file);
      EXPECT_TRUE(it != after.end() && it->second == content) << file;
    }
    EXPECT_FALSE(fs::exists(home / ".quorvantix/codex.env"));
  }
}

// Homes of Claude Code users whose own login or shell would, left alone,
// send requests past the relay or add their own credentials: each is
// connected by the engine, the genuine tool of the shared install runs once
// against the fake relay, and the restore gives every file back.
TEST(ConnectedTools, DISABLED_ClaudeHomesSendTheRelayKeyAlone) {
  const char* homeEnv = std::getenv(kConnectedHomeEnv);
  ASSERT_NE(homeEnv, nullptr)
      << "started by RealInstall.TheEngineInstallActionPutsBothToolsOnTheLoginPath";
  const std::string claude = std::string(homeEnv) + "/.quorvantix/tools/bin/claude";
  // The loopback is up and name lookups are quick: the test above ran first
  // in this namespace.
  ::qv::testing::TempDir scratch;
  QV_SERVE_TEST_ORIGIN(origin, relay);

  // Every secret of the user's holds this mark, so a header or body that
  // carries one is found without printing it.
  constexpr char kMark[] = "users-own";
  // An OAuth login of Claude Code's own that is valid for years, so the tool
  // never tries to refresh it.
  const std::string oauth =
      R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-users-own-access",)"
      R"("refreshToken":"sk-ant-ort01-users-own-refresh","expiresAt":4102444800000,)"
      R"("scopes":["user:inference","user:profile"],"subscriptionType":"max"}})";
  const struct {
    const char* name;
    std::string exports;                                     // lines at the top of .bashrc
    std::vector<std::pair<std::string, std::string>> files;  // with mode 0600
    bool fixLogin;  // ends on the conflict screen, then "一键修好"
    // Claude Code's folder below the home, as CLAUDE_CONFIG_DIR names it in
    // the exports; empty: ~/.claude.
    std::string configDir = "";
  } cases[] = {
      // What Claude Code's own Console login stores, in the layout the
      // engine writes the state file in.
      {"console login",
       "",
       {{".claude.json",
         "{\n  \"hasCompletedOnboarding\": true,\n"
         "  \"primaryApiKey\": \"sk-ant-api03-users-own-console\"\n}\n"}},
       false},
      {"oauth login file", "", {{".claude/.credentials.json", oauth}}, true},
      {"bedrock exported",
       "export CLAUDE_CODE_USE_BEDROCK=1 AWS_REGION=us-east-1 "
       "AWS_BEARER_TOKEN_BEDROCK=users-own-bedrock\n",
       {},
       false},
      // The user's own gateway is a closed loopback port: a request sent
      // there never reaches the relay.
      {"vertex with its base url exported",
       "export CLAUDE_CODE_USE_VERTEX=1 CLAUDE_CODE_SKIP_VERTEX_AUTH=1 CLOUD_ML_REGION=us-east5 "
       "ANTHROPIC_VERTEX_PROJECT_ID=users-own-project "
       "ANTHROPIC_VERTEX_BASE_URL=http://127.0.0.1:9/v1\n",
       {},
       false},
      {"custom headers exported",
       "export ANTHROPIC_CUSTOM_HEADERS='X-Users-Gateway: sk-ant-api03-users-own-header'\n",
       {},
       false},
      // Claude Code keeps its state file in the folder CLAUDE_CONFIG_DIR
      // names, which the engine learns from the login shell alone.
      {"console login under CLAUDE_CONFIG_DIR",
       "export CLAUDE_CONFIG_DIR=\"$HOME/.config/claude\"\n",
       {{".config/claude/.claude.json",
         "{\n  \"hasCompletedOnboarding\": true,\n"
         "  \"primaryApiKey\": \"sk-ant-api03-users-own-console\"\n}\n"}},
       false,
       ".config/claude"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = fs::path(scratch.path()) / ("home" + std::to_string(++n));
    fs::create_directories(home / ".claude");
    for (const char* name : {".profile", ".bashrc"})
      fs::copy_file(fs::path("/etc/skel") / name, home / name);
    ::qv::testing::writeFile(home / ".bashrc", c.exports + readFile(home / ".bashrc"));
    for (const auto& [path, text] : c.files) {
      ::qv::testing::writeFile(home / path, text);
      fs::permissions(home / path, fs::perms::owner_read | fs::perms::owner_write);
    }
    const auto before = ::qv::testing::fileTree(home);

    // The user's own claude, installed before: the engine finds it on PATH.
    auto engine = ::qv::testing::EngineProcess::start(
        QV_ENGINE_PATH, {},
        {"RELAY_HOME=" + home.string(), "HOME=" + home.string(), "SHELL=/bin/bash",
         "PATH=" + fs::path(claude).parent_path().string() + ":/usr/bin:/bin"});
    auto act = [&](Json request) { return actOn(engine, std::move(request)); };
    Json reply = act({{"action", "connect-ticket"},
                      {"agent", "claude"},
                      {"ticket", relay.mintTicket("claude")}});
    ASSERT_EQ(jsonString(reply, "error"), "");
    const Json view = reply["state"]["view"];
    // With the OAuth login still there, the tool runs before "一键修好": the
    // relay key wins over that login.
    if (c.fixLogin) {
      ASSERT_EQ(jsonString(view, "action"), "fix-login") << view.dump();
    } else {
      EXPECT_TRUE(jsonString(view, "notice").starts_with("Claude Code 已经接上")) << view.dump();
    }
    const fs::path claudeDir = home / (c.configDir.empty() ? ".claude" : c.configDir);
    const bool console = !c.files.empty() && c.files[0].first.ends_with(".claude.json");
    EXPECT_EQ(jsonString(view, "notice").find("Console") != std::string::npos, console)
        << view.dump();
    const Json settings = Json::parse(readFile(claudeDir / "settings.json"));
    const std::string model = settings["env"].value("ANTHROPIC_MODEL", "");
    EXPECT_FALSE(model.empty()) << "the catalog was not applied";

    relay.clearRequests();
    const ShellRun run = loginShell(home.string(), claude + " -p 'Say hello.'");
    EXPECT_TRUE(run.ok) << run.out << run.err;
    const auto requests = relay.requestsTo("/v1/messages");
    // Every case is tried, so that one that went elsewhere does not hide
    // the others.
    EXPECT_FALSE(requests.empty()) << "nothing reached the relay";
    if (requests.empty()) continue;
    bool named = false;
    for (const auto& r : requests) {
      EXPECT_EQ(r.header("authorization"), "Bearer " + relay.keyFor("claude"));
      for (const auto& [name, value] : r.headers) {
        EXPECT_TRUE(name != "x-api-key" && name != "x-users-gateway") << name;
        EXPECT_TRUE(value.find("sk-ant-") == std::string::npos &&
                    value.find(kMark) == std::string::npos)
            << "a credential of the user's in " << name;
      }
      EXPECT_EQ(r.body.find(kMark), std::string::npos) << "a secret of the user's in the body";
      if (r.json().value("model", "") == model) named = true;
    }
    EXPECT_TRUE(named) << "no request names " << model;

    if (c.fixLogin) {
      ASSERT_EQ(jsonString(act({{"action", "repair"}, {"agent", "claude"}}), "error"), "");
      reply = act({{"action", "logout-confirm"}, {"agent", "claude"}, {"confirm", true}});
      EXPECT_TRUE(jsonString(reply["state"]["view"], "notice").starts_with("Claude Code 已经接上"))
          << reply["state"]["view"].dump();
      EXPECT_FALSE(fs::exists(home / ".claude/.credentials.json"));
    }
    // Nothing of the connection where this Claude Code does not look.
    if (!c.configDir.empty()) {
      EXPECT_TRUE(fs::is_empty(home / ".claude"));
      EXPECT_FALSE(fs::exists(home / ".claude.json"));
    }
    engine.closeInput();
    engine.waitExit(std::chrono::seconds(30));

    // The restore: every file of the user's as it was, the login included.
    ASSERT_TRUE(restoredAtUninstall(home.string()));
    const auto after = ::qv::testing::fileTree(home);
    for (const auto& [path, file] : before) {
      auto it = after.find(path);
      ASSERT_NE(it, after.end()) << path;
      // Claude Code keeps its own state in its state file and wrote it while
      // it ran: what counts there is that the login came back.
      if (path.ends_with(".claude.json")) {
        EXPECT_EQ(Json::parse(it->second.first).value("primaryApiKey", ""),
                  "sk-ant-api03-users-own-console");
        continue;
      }
      EXPECT_TRUE(it->second == file) << path << " differs after the restore";
    }
  }
}

}  // namespace
}  // namespace qv::installer
