// The built engine installing the command-line tools over its protocol, in a
// home and on a PATH without any, against the fake relay and the installer's
// fakes: the private runtime from the Node.js mirror behind the CONNECT
// proxy, the package through the stand-in npm, and the launcher in the tools
// tree; then the desktop app opened, and refused while it runs with another
// connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/machine_env.h"
#include "base/process.h"
#include "base/signal.h"
#include "installer/tool_test_util.h"
#include "runtime/app/app_test_util.h"
#include "runtime/platform/login_path.h"
#include "runtime/protocol/protocol_test_util.h"
#include "testing/engine_harness.h"
#include "testing/fake_relay.h"
#include "testing/npm_mirrors.h"
#include "testing/tls_fakes.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace flowtest;
using namespace protocoltest;
using ::qv::testing::EngineProcess;
using ::qv::testing::NpmMirrors;

// The stand-in runtime and npm with both agents' packages in a scratch
// folder, and the mirrors serving them.
struct StandIns {
  qv::testing::TempDir scratch;
  fs::path fixtures = fs::path(scratch.path()) / "fixtures";
  fs::path runtime = fs::path(scratch.path()) / "runtime";
  NpmMirrors mirrors = [this] {
    qv::testing::writeStandInNpm(runtime, fixtures);
    return NpmMirrors(runtime);
  }();
  qv::testing::DownloadFakes& fakes = qv::testing::downloadFakes();

  // The engine, with its downloads going through the proxy (the per-run CA
  // is in the environment it inherits).
  EngineProcess engine(std::vector<std::string> extra = {}) const {
    extra.push_back("HTTPS_PROXY=" + fakes.proxy->url());
    return EngineProcess::start(QV_ENGINE_PATH, {}, std::move(extra));
  }
  // Packages the stand-in npm is holding, one a line.
  std::string held() const { return readFile(fixtures / "held"); }
  // How many times the stand-in npm was asked to install.
  int npmInstalls() const {
    std::istringstream args(readFile(fixtures / "npm.args"));
    int installs = 0;
    for (std::string line; std::getline(args, line);) installs += line.starts_with("install ");
    return installs;
  }
  // An engine that installed codex and ended; its home lives as long as it
  // does, for the next engine to start in.
  EngineProcess engineThatInstalledCodex() const {
    auto first = engine();
    {
      EngineSession p(first);
      EXPECT_EQ(p.error({{"action", "install"}, {"agent", "codex"}}), "");
      EXPECT_EQ(jsonString(p.view(), "notice"), "安装好了，现在可以接上。") << p.view().dump();
    }
    first.closeInput();
    EXPECT_EQ(first.waitExit(), 0);
    return first;
  }
  // The requests of the runtime archive the mirror saw.
  std::vector<qv::testing::FakeRequest> archiveRequests() const {
    std::vector<qv::testing::FakeRequest> out;
    for (const auto& r : fakes.server->requests())
      if (r.target == mirrors.distPath(NpmMirrors::kArchive)) out.push_back(r);
    return out;
  }
};

// The output of a program run with no shell in between.
std::string outputOf(const std::vector<std::string>& argv) {
  RunOptions run;
  run.spawn.argv = argv;
  run.spawn.searchPath = processMachineEnv().path;
  run.timeout = 10s;
  auto result = runProcess(run);
  return result ? result->out + result->err : "";
}

// What a login shell of the home answers for the command line.
std::string loginShell(const std::string& home, const std::string& command) {
  RunOptions run;
  run.spawn.argv = {"/bin/bash", "-l", "-c", command};
  run.spawn.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin"};
  run.timeout = 10s;
  auto result = runProcess(run);
  return result ? result->out + result->err : "";
}

// The tools row of the agent in a state object.
Json toolRow(const Json& state, const std::string& agent) {
  if (state.is_object() && state.contains("tools"))
    for (const Json& t : state["tools"])
      if (jsonString(t, "agent") == agent) return t;
  return Json::object();
}

// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The state's view, or an empty object.
Json viewOf(const Json& state) {
  return state.is_object() ? state.value("view", Json::object()) : Json::object();
}

const Json* task(const Json& state, const std::string& agent) {
  if (!state.is_object() || !state.contains("installTasks")) return nullptr;
  for (const Json& t : state["installTasks"])
    if (jsonString(t, "agent") == agent) return &t;
  return nullptr;
}

bool busy(const Json& state, const std::string& agent) {
  const Json* t = task(state, agent);
  return t && t->value("busy", false);
}

TEST(InstallOverProtocol, AFreshHomeGetsTheToolOnConnectThenOpensTheDesktopApp) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  EngineEnv env;
  StandIns s;
  writeFile(s.fixtures / "hold", "");
  auto engine = s.engine();
  const std::string h = engine.home();
  const fs::path tools = h + "/.quorvantix/tools";
  EngineSession p(engine);
  ASSERT_EQ(p.error({{"action", "refresh"}}), "");
  EXPECT_EQ(p.rowField("claude", "installed"), "false");
  EXPECT_EQ(p.rowField("claude", "state"), "nocli");

  // With no tool anywhere the connection installs it first, in a working
  // view that may be cancelled; its progress lines reach the state object
  // while npm runs.
  const std::string connecting = p.send(
      {{"action", "connect-ticket"}, {"agent", "claude"}, {"ticket", relay.mintTicket("claude")}});
  const std::string npmLine = "正在从国内镜像安装 Claude Code 命令行版本……";
  ASSERT_TRUE(p.until([&](const Json& st) {
    const Json* t = task(st, "claude");
    return !s.held().empty() && jsonString(viewOf(st), "line") == npmLine && t &&
           jsonString(*t, "line") == npmLine && jsonBool(*t, "busy");
  })) << p.state().dump();
  const Json working = p.view();
  EXPECT_EQ(jsonString(working, "screen"), "working");
  EXPECT_EQ(jsonString(working, "agent"), "claude");
  EXPECT_EQ(jsonString(working, "name"), "Claude Code");
  EXPECT_TRUE(jsonBool(working, "busy") && jsonBool(working, "cancellable")) << working.dump();
  fs::remove(s.fixtures / "hold");
  Json reply = p.wait(connecting);
  EXPECT_EQ(jsonString(reply, "error"), "") << reply.dump();
  EXPECT_EQ(jsonString(p.view(), "notice"), "Claude Code 已经接上，可以打开使用了。")
      << p.view().dump();
  EXPECT_EQ(p.rowField("claude", "installed"), "true");
  EXPECT_EQ(p.rowField("claude", "configured"), "true");
  EXPECT_EQ(p.rowField("claude", "state"), "ok");
  EXPECT_EQ(jsonString(*task(p.state(), "claude"), "line"), "命令行版本已安装好，可以打开使用了。");
  // The private runtime from the mirror, the package through npm, and the
  // launcher that runs it with that runtime first on the PATH.
  EXPECT_EQ(outputOf({(tools / "bin/claude").string(), "--version"}), "2.1.0 (Claude Code)\n");
  EXPECT_EQ(readFile(tools / "bin/claude")
                .find("export PATH='" + (tools / "node/v24.2.0/bin").string() + "'"),
            10u);
  EXPECT_NE(readFile(s.fixtures / "npm.args").find("@anthropic-ai/claude-code@2.1.0"),
            std::string::npos);
  EXPECT_EQ(s.archiveRequests().size(), 1u);
  EXPECT_TRUE(s.fakes.proxy->refused().empty());

  // The desktop app, where there is one, opens from home with the
  // connection written first.
  using installer::xmlPlist;
  const fs::path bundle = h + "/Applications/Claude.app";
  const fs::path record = s.scratch.path() + "/claude-app";
  writeFile(bundle / "Contents/Info.plist",
            xmlPlist("<key>CFBundleShortVersionString</key><string>1.2</string>"
                     "<key>CFBundleExecutable</key><string>Claude</string>"));
  writeFile(bundle / "Contents/MacOS/Claude", "#!/bin/sh\npwd > '" + record.string() +
                                                  ".part' && mv '" + record.string() + ".part' '" +
                                                  record.string() + "'\n");
  ::chmod((bundle / "Contents/MacOS/Claude").c_str(), 0755);
  fs::create_directories(h + "/Library/Application Support/Claude");
  fs::create_directories(h + "/Library/Application Support/Claude-3p/configLibrary");
  ASSERT_EQ(p.error({{"action", "launch-gui"}, {"agent", "claude"}}), "");
  EXPECT_EQ(jsonString(p.view(), "notice"), "已请求打开官方桌面版，请在新窗口中继续。");
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readFile(record), h + "\n");
  EXPECT_NE(readFile(h + "/Library/Application Support/Claude-3p/claude_desktop_config.json"), "");

  // Running while the agent is now connected to another account: the
  // launch is refused in the gateway's words and nothing is started or
  // written.
  fs::remove(record);
  installer::FakeApp running(bundle.string());
  ASSERT_EQ(p.error({{"action", "connect-ticket"},
                     {"agent", "claude"},
                     {"ticket", relay.mintTicket("claude", "other")}}),
            "");
  // The move to another account is the user's to confirm.
  ASSERT_EQ(jsonString(p.view(), "action"), "connect-confirm");
  ASSERT_EQ(p.error({{"action", "connect-confirm"}, {"agent", "claude"}, {"confirm", true}}), "");
  const auto before = tree(h + "/Library");
  EXPECT_EQ(p.error({{"action", "launch-gui"}, {"agent", "claude"}}),
            "请先保存任务并退出 Claude 桌面版，再打开以应用本站连接");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(tree(h + "/Library"), before);

  engine.closeInput();
  EXPECT_EQ(engine.waitExit(), 0);
}

TEST(InstallOverProtocol, ACancelledDownloadLeavesNothingAndTheRetryResumesIt) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  EngineEnv env;
  StandIns s;
  // The runtime's download stops halfway for longer than the test takes.
  const std::size_t half = s.mirrors.archive.size() / 2;
  s.fakes.server->fault(s.mirrors.distPath(NpmMirrors::kArchive),
                        {.stallAt = half, .stallFor = 60s});
  auto engine = s.engine();
  const std::string h = engine.home();
  const fs::path tools = h + "/.quorvantix/tools";
  EngineSession p(engine);

  // Cancelled in the middle of the download, the connection's install ends
  // on the home view with the cancel notice.
  const std::string connecting = p.send(
      {{"action", "connect-ticket"}, {"agent", "claude"}, {"ticket", relay.mintTicket("claude")}});
  ASSERT_TRUE(p.until([](const Json& st) {
    return jsonString(viewOf(st), "line").starts_with("正在下载：");
  })) << p.state().dump();
  EXPECT_TRUE(jsonBool(p.view(), "cancellable")) << p.view().dump();
  EXPECT_TRUE(busy(p.state(), "claude")) << p.state().dump();
  ASSERT_EQ(p.error({{"action", "cancel-install"}, {"agent", "claude"}}), "");
  Json reply = p.wait(connecting);
  EXPECT_EQ(jsonString(reply, "error"), "") << reply.dump();
  EXPECT_EQ(jsonString(p.view(), "screen"), "home") << p.view().dump();
  EXPECT_EQ(jsonString(p.view(), "agent"), "claude");
  EXPECT_EQ(jsonString(p.view(), "notice"), "已取消安装，已经装好的组件会保留。");
  const Json* cancelled = task(p.state(), "claude");
  ASSERT_NE(cancelled, nullptr) << p.state().dump();
  EXPECT_EQ(*cancelled, Json({{"agent", "claude"},
                              {"line", "已取消，已经装好的组件会保留。"},
                              {"busy", false},
                              {"cancelled", true}}));
  EXPECT_EQ(p.rowField("claude", "state"), "nocli");
  // Nothing of the runtime or the tool is left half in place (the agent's
  // folder holds only its inspection record); the download's part stays in
  // the cache to be resumed.
  const auto leftOver = [&] {
    return std::vector{names(tools / "node"), names(tools / "claude"), names(tools / "bin")};
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(leftOver(), (std::vector<Names>{{}, {"inspected.json"}, {}}));
  EXPECT_EQ(s.held(), "") << "npm never ran";

  // The next connection waits for no install: the last one of the agent
  // ended without the tool, so it offers the retry.
  ASSERT_EQ(p.error({{"action", "connect-ticket"},
                     {"agent", "claude"},
                     {"ticket", relay.mintTicket("claude")}}),
            "");
  EXPECT_EQ(jsonString(p.view(), "screen"), "cli-missing") << p.view().dump();
  EXPECT_EQ(jsonString(p.view(), "action"), "install-suite");
  EXPECT_EQ(leftOver(), (std::vector<Names>{{}, {"inspected.json"}, {}}));

  // The retry goes on with the download from where it stopped, and then a
  // connection finds the tool.
  ASSERT_EQ(p.error({{"action", "install-suite"}, {"agent", "claude"}}), "");
  ASSERT_TRUE(p.until([](const Json& st) { return task(st, "claude") && !busy(st, "claude"); }))
      << p.state().dump();
  EXPECT_EQ(jsonString(*task(p.state(), "claude"), "line"), "命令行版本已安装好，可以打开使用了。")
      << p.state().dump();
  const auto archive = s.archiveRequests();
  ASSERT_EQ(archive.size(), 2u);
  EXPECT_EQ(archive[0].range, "");
  EXPECT_EQ(archive[1].range, "bytes=" + std::to_string(half) + "-");
  ASSERT_EQ(p.error({{"action", "connect-ticket"},
                     {"agent", "claude"},
                     {"ticket", relay.mintTicket("claude")}}),
            "");
  EXPECT_EQ(jsonString(p.view(), "notice"), "Claude Code 已经接上，可以打开使用了。")
      << p.view().dump();
  EXPECT_EQ(p.rowField("claude", "state"), "ok");

  engine.closeInput();
  EXPECT_EQ(engine.waitExit(), 0);
}

TEST(InstallOverProtocol, OneInstallPerAgentWhileBothAgentsInstallAtOnce) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  EngineEnv env;
  StandIns s;
  writeFile(s.fixtures / "hold", "");
  auto engine = s.engine();
  const std::string h = engine.home();
  const fs::path tools = h + "/.quorvantix/tools";
  EngineSession p(engine);

  // Both suite installs start a task and answer at once; both npm runs then
  // wait side by side, so both installs are under way together.
  for (const char* agent : {"claude", "codex"}) {
    ASSERT_EQ(p.error({{"action", "install-suite"}, {"agent", agent}}), "") << agent;
    EXPECT_EQ(jsonString(p.view(), "screen"), "home");
  }
  ASSERT_TRUE(p.until([&](const Json&) {
    std::istringstream in(s.held());
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n == 2;
  })) << s.held();
  p.act({{"action", "state"}});
  EXPECT_TRUE(busy(p.state(), "claude") && busy(p.state(), "codex")) << p.state().dump();

  // Another install of a busy agent is refused and leaves its task alone.
  for (const char* action : {"install-suite", "update-tool"})
    EXPECT_EQ(p.error({{"action", action}, {"agent", "claude"}}), "这个应用正在安装") << action;
  const Json* claude = task(p.state(), "claude");
  ASSERT_NE(claude, nullptr);
  EXPECT_TRUE(jsonBool(*claude, "busy"));
  EXPECT_EQ(jsonString(*claude, "line"), "正在从国内镜像安装 Claude Code 命令行版本……")
      << claude->dump();

  fs::remove(s.fixtures / "hold");
  ASSERT_TRUE(p.until([](const Json& st) {
    return task(st, "claude") && task(st, "codex") && !busy(st, "claude") && !busy(st, "codex");
  })) << p.state().dump();
  for (const char* agent : {"claude", "codex"}) {
    EXPECT_EQ(*task(p.state(), agent), Json({{"agent", agent},
                                             {"line", "命令行版本已安装好，可以打开使用了。"},
                                             {"busy", false}}));
  }
  // One runtime for both, fetched once; two npm installs, none for the
  // refused requests.
  EXPECT_EQ(s.archiveRequests().size(), 1u);
  EXPECT_EQ(s.npmInstalls(), 2);
  EXPECT_EQ(outputOf({(tools / "bin/claude").string(), "--version"}), "2.1.0 (Claude Code)\n");
  EXPECT_EQ(outputOf({(tools / "bin/codex").string(), "--version"}), "codex-cli 0.9.0\n");
  p.act({{"action", "state"}});
  for (const char* agent : {"claude", "codex"}) {
    EXPECT_EQ(p.rowField(agent, "installed"), "true") << agent;
    EXPECT_EQ(p.rowField(agent, "state"), "none") << agent;
    EXPECT_EQ(p.rowField(agent, "badge"), "还没接") << agent;
  }

  engine.closeInput();
  EXPECT_EQ(engine.waitExit(), 0);
}

// A launcher lost after the install (deleted, or never written by an engine
// killed before it): the next engine does not report the tool installed,
// and the next install writes the launcher again without installing anew,
// so a login shell finds the tool.
TEST(InstallOverProtocol, ALostLauncherIsNotInstalledUntilTheNextInstallRepairsIt) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  EngineEnv env;
  StandIns s;
  const auto first = s.engineThatInstalledCodex();
  const std::string h = first.home();
  const fs::path tools = h + "/.quorvantix/tools";
  EXPECT_EQ(loginShell(h, "codex --version"), "codex-cli 0.9.0\n");
  fs::remove(tools / "bin/codex");

  auto second = s.engine({"RELAY_HOME=" + h});
  EngineSession p(second);
  p.act({{"action", "state"}});
  const Json row = toolRow(p.state(), "codex");
  EXPECT_FALSE(jsonBool(row, "cliInstalled")) << row.dump();
  EXPECT_EQ(jsonString(row, "cliVersion"), "") << row.dump();
  ASSERT_EQ(p.error({{"action", "install"}, {"agent", "codex"}}), "");
  EXPECT_EQ(jsonString(p.view(), "notice"), "安装好了，现在可以接上。") << p.view().dump();
  EXPECT_EQ(jsonString(toolRow(p.state(), "codex"), "cliVersion"), "0.9.0");
  EXPECT_EQ(loginShell(h, "codex --version"), "codex-cli 0.9.0\n");
  // Repaired, not installed again: npm ran once, and the diagnostics say so.
  EXPECT_EQ(s.npmInstalls(), 1);
  EXPECT_NE(readFile(tools / "diagnostics/codex.jsonl").find("launcher bin/codex repaired"),
            std::string::npos);
  second.closeInput();
  EXPECT_EQ(second.waitExit(), 0);
}

// A kill between the launcher and the record of the version, on a first
// install and on an update: the next engine reports a tool only when its
// launcher runs that version, the next install completes the record from
// the launcher without installing anew, and the tool stays ours to update.
TEST(InstallOverProtocol, AKillBetweenTheLauncherAndTheRecordLeavesAToolOfOursToUpdate) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  EngineEnv env;
  StandIns s;
  const auto first = s.engineThatInstalledCodex();
  const std::string h = first.home();
  const fs::path tools = h + "/.quorvantix/tools";
  const std::string record = readFile(tools / "codex/active.json");
  fs::remove(tools / "codex/active.json");

  auto second = s.engine({"RELAY_HOME=" + h});
  EngineSession p(second);
  p.act({{"action", "state"}});
  const Json row = toolRow(p.state(), "codex");
  if (!jsonString(row, "cliVersion").empty()) {
    EXPECT_EQ(jsonString(row, "cliVersion"), "0.9.0") << row.dump();
  }
  ASSERT_EQ(p.error({{"action", "install"}, {"agent", "codex"}}), "");
  EXPECT_EQ(jsonString(p.view(), "notice"), "安装好了，现在可以接上。") << p.view().dump();
  EXPECT_EQ(loginShell(h, "codex --version"), "codex-cli 0.9.0\n");
  EXPECT_EQ(readFile(tools / "codex/active.json"), record);
  EXPECT_EQ(s.npmInstalls(), 1);

  // A newer version is offered: the update installs it.
  writeFile(s.fixtures / "@openai/codex/bin/codex.js", "echo codex-cli 0.9.1");
  s.mirrors.release("@openai/codex",
                    R"({"name":"@openai/codex","version":"0.9.1","dist":{"tarball":")" +
                        s.mirrors.registry + R"(/@openai/codex/-/codex-0.9.1.tgz"}})");
  ASSERT_EQ(p.error({{"action", "update-tool"}, {"agent", "codex"}}), "");
  ASSERT_TRUE(p.until([](const Json& st) { return task(st, "codex") && !busy(st, "codex"); }))
      << p.state().dump();
  EXPECT_EQ(loginShell(h, "codex --version"), "codex-cli 0.9.1\n")
      << task(p.state(), "codex")->dump();
  second.closeInput();
  EXPECT_EQ(second.waitExit(), 0);

  // The same kill during that update leaves the old record beside the new
  // launcher: the old version is not reported, and the next install records
  // the new one.
  writeFile(tools / "codex/active.json", record);
  auto third = s.engine({"RELAY_HOME=" + h});
  EngineSession q(third);
  q.act({{"action", "state"}});
  EXPECT_NE(jsonString(toolRow(q.state(), "codex"), "cliVersion"), "0.9.0");
  ASSERT_EQ(q.error({{"action", "install"}, {"agent", "codex"}}), "");
  EXPECT_EQ(jsonString(q.view(), "notice"), "安装好了，现在可以接上。") << q.view().dump();
  EXPECT_EQ(jsonString(toolRow(q.state(), "codex"), "cliVersion"), "0.9.1");
  EXPECT_EQ(loginShell(h, "codex --version"), "codex-cli 0.9.1\n");
  EXPECT_NE(readFile(tools / "codex/active.json").find("\"version\":\"0.9.1\""), std::string::npos);
  third.closeInput();
  EXPECT_EQ(third.waitExit(), 0);
}

// What a kill may leave that the next engine must have removed once it has
// started: our temporary files anywhere in the home, unpacking folders of the
// runtime and of desktop apps, npm prefixes of the agents and copies of
// desktop apps half made.
// The running engine's own writes pass through such names for a while (a
// durable write waits for the disk, which on a loaded machine takes seconds),
// while what a kill left stays for good; so only what every look over a few
// seconds still finds counts.
std::vector<std::string> leftBehind(const std::string& home) {
  auto look = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename();
      const std::string parent = it->path().parent_path().filename();
      if (name.starts_with(kTempPrefix) || (parent == "node" && name.starts_with("stage-")) ||
          ((parent == "claude" || parent == "codex") && name.starts_with("install-")) ||
          (parent == "tools" && name.starts_with("desktop-stage-")) ||
          (parent == "Applications" && name.starts_with(".quorvantix-")))
        found.push_back(it->path().string().substr(home.size()));
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  auto kept = look();
  qv::pollUntil(
      [&] {
        if (kept.empty()) return true;
        const auto again = look();
        std::vector<std::string> both;
        std::set_intersection(kept.begin(), kept.end(), again.begin(), again.end(),
                              std::back_inserter(both));
        kept = std::move(both);
        return kept.empty();
      },
      std::chrono::steady_clock::now() + 5s, {100ms, 100ms});
  return kept;
}

// Each login profile holds the user's bytes, with at most one block of ours.
void expectProfiles(const std::string& home, const std::string& mine, const std::string& trial) {
  for (const char* name : {".zprofile", ".bash_profile"}) {
    const std::string text = readFile(home + "/" + name);
    std::size_t blocks = 0;
    for (std::size_t at = 0; (at = text.find("# quorvantix-path-start", at)) != std::string::npos;
         ++at)
      ++blocks;
    EXPECT_LE(blocks, 1u) << trial << ": " << name << ":\n" << text;
    auto trimmed = [](std::string t) {
      while (!t.empty() && t.back() == '\n') t.pop_back();
      return t;
    };
    EXPECT_EQ(trimmed(stripPathBlock(text)), trimmed(mine)) << trial << ": " << name;
  }
}

// The built engine killed (SIGKILL) at random moments while it installs one
// or both agents' tools: in the download, the unpacking, npm (which the kill
// leaves running in its own group, still writing), the launcher, the record
// and the PATH block. Each time a new engine starts in that home: it never
// reports a tool whose launcher does not run, it has removed everything the
// kill left, the login profiles hold the user's bytes and at most one block,
// and an install of both then completes and connects.
//
// The kills are shared out between two test processes, each with its own
// relay and mirrors, which run side by side.
constexpr int kInstallKillShares = 2;
class InstallCrashSafety : public ::testing::TestWithParam<int> {};

TEST_P(InstallCrashSafety, KilledAtAnyMomentOfAnInstallTheNextEngineFinishesIt) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  EngineEnv env;
  StandIns s;
  // npm takes a moment, so that kills land inside it too, and goes on with
  // its work after its engine is gone.
  writeFile(s.fixtures / "delay", "0.3");
  const std::string mine = "export EDITOR=vim\n";

  const auto trials = qv::testing::killTrials(100 / kInstallKillShares, 50s / kInstallKillShares);
  std::mt19937 rng(std::random_device{}());
  std::chrono::microseconds span{0};
  int kills = 0, oneAgent = 0;
  for (int trial = 0; trial <= trials.count && std::chrono::steady_clock::now() < trials.deadline;
       ++trial) {
    const std::string name = "trial " + std::to_string(trial);
    qv::testing::TempDir home;
    const std::string h = home.path();
    const fs::path tools = h + "/.quorvantix/tools";
    writeFile(h + "/.zprofile", mine);
    writeFile(h + "/.bash_profile", mine);
    {
      auto first = s.engine({"RELAY_HOME=" + h});
      EngineSession p(first);
      const auto started = std::chrono::steady_clock::now();
      // After the first, a third of the runs install Claude Code alone, a
      // third Codex alone.
      const int which = trial == 0 ? 2 : std::uniform_int_distribution<int>(0, 2)(rng);
      oneAgent += which != 2;
      for (const char* agent : {"claude", "codex"}) {
        if (which != 2 && agent != std::string(which == 0 ? "claude" : "codex")) continue;
        ASSERT_EQ(p.error({{"action", "install-suite"}, {"agent", agent}}), "") << name;
      }
      if (trial == 0) {
        // The first run is not killed: it measures how long both installs
        // take, and the kills fall anywhere in that time (and a little after).
        ASSERT_TRUE(p.until([](const Json& st) {
          return task(st, "claude") && task(st, "codex") && !busy(st, "claude") &&
                 !busy(st, "codex");
        })) << p.state().dump();
        span = std::chrono::duration_cast<std::chrono::microseconds>(
            (std::chrono::steady_clock::now() - started) * 1.2);
        first.closeInput();
      } else {
        std::uniform_int_distribution<long> at(0, span.count());
        std::this_thread::sleep_until(started + std::chrono::microseconds(at(rng)));
        first.kill(SIGKILL);
        ++kills;
      }
      ASSERT_TRUE(first.waitExit(10s).has_value()) << name;
    }

    auto next = s.engine({"RELAY_HOME=" + h});
    EngineSession p(next);
    p.act({{"action", "state"}});
    for (const char* agent : {"claude", "codex"}) {
      const Json row = toolRow(p.state(), agent);
      if (jsonString(row, "cliVersion").empty()) continue;
      EXPECT_NE(outputOf({(tools / "bin" / agent).string(), "--version"})
                    .find(jsonString(row, "cliVersion")),
                std::string::npos)
          << name << ": " << row.dump();
    }
    EXPECT_EQ(leftBehind(h), std::vector<std::string>{}) << name;
    expectProfiles(h, mine, name);

    for (const char* agent : {"claude", "codex"}) {
      ASSERT_EQ(p.error({{"action", "install"}, {"agent", agent}}), "") << name;
      EXPECT_EQ(jsonString(p.view(), "notice"), "安装好了，现在可以接上。")
          << name << ": " << p.view().dump();
    }
    EXPECT_EQ(loginShell(h, "claude --version"), "2.1.0 (Claude Code)\n") << name;
    EXPECT_EQ(loginShell(h, "codex --version"), "codex-cli 0.9.0\n") << name;
    ASSERT_EQ(p.error({{"action", "connect-ticket"},
                       {"agent", "claude"},
                       {"ticket", relay.mintTicket("claude")}}),
              "")
        << name;
    EXPECT_EQ(jsonString(p.view(), "notice"), "Claude Code 已经接上，可以打开使用了。")
        << name << ": " << p.view().dump();
    // An npm of the killed engine that had been left running would have
    // written its prefix again by now.
    EXPECT_EQ(leftBehind(h), std::vector<std::string>{}) << name;
    expectProfiles(h, mine, name);
    // The killed engine's lock and records are gone; the running one holds
    // at most its own lock and runs no tool.
    const auto records = names(tools / "running");
    EXPECT_TRUE(records.empty() || (records.size() == 1 && records[0].ends_with(".lock")))
        << name << ": " << ::testing::PrintToString(records);
    next.closeInput();
    EXPECT_EQ(next.waitExit(10s), 0) << name;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(kills, 0);
  std::printf("killed the installing engine %d times (%d installing one agent, %d both)\n", kills,
              oneAgent, kills - oneAgent);
}

INSTANTIATE_TEST_SUITE_P(Shares, InstallCrashSafety, ::testing::Range(0, kInstallKillShares));

}  // namespace
}  // namespace qv::runtime
