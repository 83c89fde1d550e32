// The tool manager: its probes and rows, the managed entry, the install of
// one or both parts, and the opening of a desktop app (the executable its
// Info.plist names, started with exactly the environment it is given, in a
// session of its own; names that lead out of the app refused).
#include "installer/tool_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/build_config.h"
#include "base/json.h"
#include "base/test_settings.h"
#include "installer/redaction.h"
#include "installer/tool_download.h"
#include "installer/tool_test_util.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::qv::testing::modeOf;
using ::qv::testing::readFile;
using ::qv::testing::writeFile;

using ToolManagerTest = ToolTreeTest;

TEST(ToolVersions, NewerVersionTable) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"v1.10.0", "1.9.9", true},
      {"1.2", "1.2.0.0", false},
      {"1.2.3-beta", "1.2.2", false},
      {"", "1.0.0", false},
      {"", "", false},
      {"0.0.1", "", true},
      {" 2.0.0 (build)", "1.9", true},
      {"1.2.3.4", "1.2.3", true},
      {"1.2.3.4.9", "1.2.3.4", false},
      {"x.y", "0", false},
      {"1.0.0", "v1.0.0", false},
      {"10.0.0", "9.99.99", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(newerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(ToolPaths, PathInsideTable) {
  struct Case {
    const char* base;
    const char* path;
    bool inside;
  } cases[] = {
      {"/r/tools", "/r/tools", true},
      {"/r/tools", "/r/tools/a/b", true},
      {"/r/tools/", "/r/tools/./a", true},
      {"/r/tools", "/r/toolsx/a", false},
      {"/r/tools", "/r/tools/../x", false},
      {"/r/tools", "/r", false},
      {"/r/tools", "a/b", false},
      {"a", "a/b", true},
      {".", "..", false},
      {"../a", "../a/b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pathInside(c.base, c.path), c.inside) << c.base << " " << c.path;
}

// The tool environment drops the engine's PATH and every name that may
// carry a key, whatever its letter case, and adds its own settings in order.
TEST_F(ToolManagerTest, EnvironmentFilterAndAdditions) {
  platform_->base = {"HOME=/h",
                     "OPENAI_API_KEY=k",
                     "MY_TOKEN_X=t",
                     "relay_url=u",
                     "Path=/elsewhere",
                     "anthropic_base_url=b",
                     "AWS_SECRET=s",
                     "LANG=C",
                     "QUORVANTIX_DEBUG=1",
                     "OPENAIX=kept",
                     "X=a=b"};
  auto m = manager();
  const std::string t = tools().string();
  const std::string aug = (root_ / "bin").string() + ":/usr/bin:/bin";
  std::vector<std::string> want = {"HOME=/h",
                                   "LANG=C",
                                   "OPENAIX=kept",
                                   "X=a=b",
                                   "PATH=" + t + "/bin:" + aug,
                                   "DISABLE_AUTOUPDATER=1",
                                   "npm_config_registry=https://registry.qv.test",
                                   "npm_config_cache=" + t + "/npm-cache",
                                   "npm_config_userconfig=" + t + "/npmrc",
                                   "npm_config_globalconfig=" + t + "/npm-globalrc",
                                   "npm_config_maxsockets=3",
                                   "npm_config_ignore_scripts=true",
                                   "npm_config_include=optional",
                                   "npm_config_allow_scripts=@anthropic-ai/claude-code"};
  EXPECT_EQ(m.npm().environment(), want);
  EXPECT_EQ(readFile(tools() / "npmrc"),
            "registry=https://registry.qv.test\n@openai:registry=https://registry.qv.test\n"
            "@anthropic-ai:registry=https://registry.qv.test\n");
  EXPECT_EQ(modeOf(tools() / "npmrc"), 0600u);
  EXPECT_EQ(readFile(tools() / "npm-globalrc"), "");
  EXPECT_EQ(modeOf(tools()), 0700u);
  // The files are written once per manager: an edit survives a later call.
  writeFile(tools() / "npm-globalrc", "edited");
  (void)m.npm().environment();
  EXPECT_EQ(readFile(tools() / "npm-globalrc"), "edited");
}

TEST_F(ToolManagerTest, ConcurrentCallersShareOneProbe) {
  tool(root_ / "bin/claude", "sleep 0.3; echo 'claude 2.1.30 (Claude Code)'");
  auto m = manager();
  bool a = false, b = false;
  std::thread t1([&] { a = m.cliReady(core::Agent::Claude); });
  std::thread t2([&] { b = m.cliReady(core::Agent::Claude); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(runs("claude"), 1);
  EXPECT_EQ(m.rows().state(core::Agent::Claude).cliVersion, "2.1.30");
  EXPECT_EQ(
      readFile(tools() / "claude/inspected.json"),
      R"({"cliInstalled":true,"cliVersion":"2.1.30","guiInstalled":false,"guiInspected":false})");
  // Fresh for its time: no second run.
  EXPECT_TRUE(m.cliReady(core::Agent::Claude));
  EXPECT_EQ(runs("claude"), 1);
}

TEST_F(ToolManagerTest, TimedOutProbeKeepsRowAndFileAndRetriesSoon) {
  auto script = tool(root_ / "bin/codex", "echo codex-cli 0.40.0");
  ToolManagerTiming timing;
  timing.probeLimit = std::chrono::milliseconds(300);
  timing.unknownRetry = std::chrono::milliseconds(800);
  auto m = manager(timing);
  ASSERT_TRUE(m.cliReady(core::Agent::Codex));
  const std::string saved = readFile(tools() / "codex/inspected.json");
  tool(script, "sleep 30");
  m.rows().forgetProbe(core::Agent::Codex);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.cliReady(core::Agent::Codex));  // unknown: the row is left as it was
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(m.rows().state(core::Agent::Codex).cliVersion, "0.40.0");
  EXPECT_EQ(readFile(tools() / "codex/inspected.json"), saved);
  EXPECT_EQ(runs("codex"), 2);
  EXPECT_TRUE(m.cliReady(core::Agent::Codex));  // within the retry time: no probe
  EXPECT_EQ(runs("codex"), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  tool(script, "exit 1");
  EXPECT_FALSE(m.cliReady(core::Agent::Codex));
  EXPECT_EQ(runs("codex"), 3);
  // A changed answer is saved; only the same bytes are not written again.
  EXPECT_EQ(readFile(tools() / "codex/inspected.json"),
            R"({"cliInstalled":false,"guiInstalled":false,"guiInspected":false})");
}

TEST_F(ToolManagerTest, ManagedEntryAndItsLimits) {
  // A whole managed entry counts as found without running anything.
  auto program = tool(tools() / "claude/2.0.0-x/bin/claude", "echo 9.9.9");
  const ToolEntry managed{program.string(), {(tools() / "claude/cli.js").string()}, "2.0.0"};
  writeFile(tools() / "claude/active.json", encodeToolEntry(managed));
  tool(root_ / "bin/claude", "echo 1.0.0");
  const fs::path launcher = tools() / "bin/claude";
  auto writeLauncherFor = [&](const ToolEntry& entry) {
    writeFile(launcher, launcherScript("", entry));
    fs::permissions(launcher, fs::perms(0700));
  };
  writeLauncherFor(managed);
  {
    auto m = manager();
    EXPECT_TRUE(m.cliReady(core::Agent::Claude));
    EXPECT_EQ(m.rows().state(core::Agent::Claude).cliVersion, "2.0.0");
    EXPECT_EQ(runs("claude"), 0);
  }
  // The record counts only while the launcher runs that very tool: without
  // one, or with one that runs another, the tool is missing (also in the row
  // read back from the last inspection), and nothing is run to find out.
  for (bool present : {false, true}) {
    fs::remove(launcher);
    if (present) writeLauncherFor({program.string(), {}, "2.0.0"});
    auto m = manager();
    EXPECT_FALSE(m.rows().state(core::Agent::Claude).cliInstalled) << present;
    EXPECT_FALSE(m.cliReady(core::Agent::Claude)) << present;
    EXPECT_EQ(runs("claude"), 0);
  }
  writeLauncherFor(managed);
  // With its program gone it reads as missing, though a copy is on the PATH.
  fs::remove(program);
  {
    auto m = manager();
    EXPECT_FALSE(m.cliReady(core::Agent::Claude));
    EXPECT_EQ(runs("claude"), 0);
  }
  // A record that points outside the tools root is ignored: the PATH counts.
  for (auto entry :
       {ToolEntry{"/bin/echo", {}, "3.0.0"}, ToolEntry{program.string(), {"/etc/passwd"}, "3.0.0"},
        ToolEntry{(tools() / "../x").string(), {}, "3.0.0"}}) {
    writeFile(tools() / "claude/active.json", encodeToolEntry(entry));
    auto m = manager();
    EXPECT_FALSE(m.npm().readEntry(core::Agent::Claude)) << entry.program;
    EXPECT_TRUE(m.cliReady(core::Agent::Claude));
    EXPECT_EQ(m.rows().state(core::Agent::Claude).cliVersion, "1.0.0");
  }
  // An isolated manager never looks at the PATH.
  fs::remove(tools() / "claude/active.json");
  EXPECT_FALSE(manager({}, true).cliReady(core::Agent::Claude));
}

TEST_F(ToolManagerTest, FixedFoldersAndAgentsOnly) {
  fs::create_directories(root_ / "fixed");
  platform_->dirs = {(root_ / "none").string(), (root_ / "fixed").string()};
  tool(root_ / "fixed/codex.cmd", "echo 0.5.1");
  auto m = manager();
  EXPECT_TRUE(m.cliReady(core::Agent::Codex));
  EXPECT_EQ(m.rows().state(core::Agent::Codex).cliVersion, "0.5.1");
  EXPECT_EQ(m.snapshot().size(), 2u);
}

// What the rows hold after a restart, and which update they announce.
TEST_F(ToolManagerTest, RowsRebuiltFromTheirFiles) {
  writeFile(
      tools() / "claude/cli-status.json",
      R"({"status":"running","source":"npmmirror","phase":"download","message":"正在下载","updatedAt":"2026-01-01T00:00:00Z"})");
  writeFile(
      tools() / "claude/gui-status.json",
      R"({"status":"failed","phase":"install","message":"m","failure":{"code":"disk","stage":"verify","message":"x","retryable":false},"updatedAt":"t"})");
  writeFile(
      tools() / "claude/inspected.json",
      R"({"cliInstalled":true,"cliVersion":"1.0.0","guiInstalled":false,"guiInspected":true})");
  writeFile(tools() / "claude/latest.json", R"({"cli":"1.1.0","gui":"5.0"})");
  writeFile(tools() / "codex/latest.json",
            R"({"cli":"2.0.0","gui":")" + std::string(101, '1') + R"("})");
  writeFile(tools() / "codex/inspected.json", R"({"cliInstalled":"yes"})");
  auto m = manager();
  auto rows = m.snapshot();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[0].cliInstall);
  EXPECT_EQ(rows[0].cliInstall->status, "interrupted");
  EXPECT_EQ(rows[0].cliInstall->phase, "download");
  ASSERT_TRUE(rows[0].guiInstall && rows[0].guiInstall->failure);
  EXPECT_EQ(rows[0].guiInstall->failure->code, "disk");
  EXPECT_TRUE(rows[0].inspected);
  EXPECT_EQ(rows[0].latestCli, "1.1.0");
  EXPECT_TRUE(rows[0].updateAvailable);  // 1.1.0 over the installed 1.0.0
  EXPECT_FALSE(rows[1].inspected);
  EXPECT_EQ(rows[1].latestCli, "");  // a 101-byte version discards the file
  // A newer version of a component that is not installed is no update.
  m.rows().recordLatest(core::Agent::Codex, "9.0.0", "");
  EXPECT_EQ(readFile(tools() / "codex/latest.json"), R"({"cli":"9.0.0","gui":""})");
  EXPECT_FALSE(m.snapshot()[1].updateAvailable);
  m.rows().recordLatest(core::Agent::Claude, "", "");
  EXPECT_EQ(readFile(tools() / "claude/latest.json"), R"({"cli":"1.1.0","gui":"5.0"})");
}

// The manager's component records and its report: the probe leaves its
// line, the report follows new lines and rows, and a key learnt after a
// line was written is still taken out of the report.
TEST_F(ToolManagerTest, ComponentsProbeLineAndReport) {
  tool(root_ / "bin/claude", "echo 'claude 2.1.30'");
  auto m = manager();
  ASSERT_TRUE(m.cliReady(core::Agent::Claude));
  const std::string log = readFile(tools() / "diagnostics/claude.jsonl");
  auto line = Json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(line["stage"], "probe");
  EXPECT_EQ(line["source"], "local");
  EXPECT_EQ(line["result"], "ok");
  EXPECT_TRUE(line["output"].get<std::string>().starts_with("elapsed_ms=")) << line;
  EXPECT_TRUE(line["output"].get<std::string>().ends_with(" result=found")) << line;

  m.rows().component(core::Agent::Codex, Component::Cli, "running", "正在下载命令行版本……");
  EXPECT_EQ(m.rows().state(core::Agent::Codex).cliInstall->phase, "download");
  EXPECT_FALSE(fs::exists(tools() / "codex/cli-status.json"));  // running stays in memory
  m.rows().componentError(core::Agent::Codex, Component::Cli, fail("boom"));
  auto record = m.rows().state(core::Agent::Codex).cliInstall;
  ASSERT_TRUE(record && record->failure);
  EXPECT_EQ(record->status, "failed");
  EXPECT_EQ(record->failure->code, "installation");
  EXPECT_EQ(record->failure->detail, "boom");
  EXPECT_EQ(readFile(tools() / "codex/cli-status.json"), toJson(*record));
  EXPECT_EQ(manager().rows().state(core::Agent::Codex).cliInstall->status, "failed");

  const std::string key = "relay-key-" + std::to_string(::getpid()) + "-learnt-late";
  const std::string first = m.diagnostics(core::Agent::Claude);
  EXPECT_NE(first.find("result=found"), std::string::npos) << first;
  EXPECT_NE(first.find("\"code\": \"installation\""), std::string::npos) << first;
  m.rows().diagnostic(core::Agent::Claude, Component::Cli, "npm", "npmmirror",
                      "npm error using " + key, nullptr);
  const std::string second = m.diagnostics(core::Agent::Claude);
  EXPECT_NE(second.find(key), std::string::npos) << second;
  m.redactor().addSecret(key);
  const std::string third = m.diagnostics(core::Agent::Claude);
  EXPECT_EQ(third.find(key), std::string::npos) << third;
  EXPECT_NE(third.find("npm error using <REDACTED>"), std::string::npos) << third;
}

// What each outcome of a tool run is in the installer's terms: its output's
// tail and the sentinel of its failure. The runner's own mechanisms (the
// drain, the group's kill) are base's and tested there.
TEST(ToolCommand, TailAndStatus) {
  struct Case {
    std::string program;
    std::string script;
    std::chrono::milliseconds limit{0};
    bool stopped = false;
    const Sentinel* kind;  // null: succeeds
    int exitCode;
    std::string suffix;
    std::size_t size;
  } cases[] = {
      {"/bin/sh", "head -c 20000 /dev/zero | tr '\\0' a; printf END; exit 3", 0ms, false,
       &errToolExit, 3, "aaaEND", kToolTailBytes},
      {"/bin/sh", "echo ok; sleep 0.1; echo err >&2", 0ms, false, nullptr, 0, "ok\nerr\n", 7},
      {"/bin/sh", "kill -9 $$", 0ms, false, &errToolExit, -1, "", 0},
      {"/bin/sh", "sleep 30", 200ms, false, &errToolDeadline, -1, "", 0},
      {"/bin/sh", "sleep 30", 0ms, true, &errCancelled, -1, "", 0},
      {"/nonexistent/tool", "", 0ms, false, nullptr, -1, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.script);
    ToolCommand command;
    command.program = c.program;
    command.args = {"-c", c.script};
    command.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    command.limit = c.limit;
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    auto run = runToolCommand(stop.get_token(), command);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_TRUE(run.output.ends_with(c.suffix));
    EXPECT_EQ(run.output.size(), c.size);
    EXPECT_EQ(run.timedOut(), c.kind == &errToolDeadline);
    if (c.kind != nullptr) {
      ASSERT_FALSE(run.status);
      EXPECT_TRUE(run.status.error().is(*c.kind));
    } else if (c.program.starts_with("/nonexistent")) {
      // A start failure is the spawn's own error, not the tool's exit.
      ASSERT_FALSE(run.status);
      EXPECT_FALSE(run.status.error().is(errToolExit));
    } else {
      EXPECT_TRUE(run.status);
    }
  }
}

TEST_F(ToolManagerTest, InstallOfBothPartsNamesEveryFailureAndRecordsEachPart) {
  ToolManagerOptions options;
  options.desktopApps = true;
  ToolManager m(platform_, options);
  // With no download source both parts fail; they run side by side, so
  // either may be first.
  std::vector<std::string> lines;
  std::mutex mu;
  Status both = m.install(std::stop_token{}, core::Agent::Claude, Component::All,
                          [&](const std::string& line) {
                            std::lock_guard lock(mu);
                            lines.push_back(line);
                          });
  ASSERT_FALSE(both);
  const std::string text = both.error().message();
  EXPECT_TRUE(text.starts_with("CLI、桌面版没有完成：") ||
              text.starts_with("桌面版、CLI没有完成："))
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const ToolStatus row = m.rows().state(core::Agent::Claude);
  ASSERT_TRUE(row.cliInstall && row.guiInstall);
  EXPECT_EQ(row.cliInstall->status, "failed");
  EXPECT_EQ(row.guiInstall->status, "failed");
  for (const auto& line : lines)
    EXPECT_TRUE(line.starts_with("CLI · ") || line.starts_with("桌面版 · ")) << line;

  // A cancel wins over the failures.
  std::stop_source cancelled;
  cancelled.request_stop();
  Status stopped = m.install(cancelled.get_token(), core::Agent::Codex, Component::Update, {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(errCancelled)) << stopped.error().message();
}

// Where no desktop app exists both parts are the command-line part alone,
// still recorded, so its failure reaches the window; the desktop app alone is
// refused in words and leaves no record.
TEST_F(ToolManagerTest, BothPartsWithoutDesktopAppsAreTheCommandLineRecorded) {
  ToolManagerOptions options;
  options.desktopApps = false;
  ToolManager m(platform_, options);
  Status gui = m.install(std::stop_token{}, core::Agent::Claude, Component::Gui, {});
  ASSERT_FALSE(gui);
  EXPECT_EQ(gui.error().message(), kNoDesktopApps);
  EXPECT_FALSE(m.rows().state(core::Agent::Claude).guiInstall);

  Status both = m.install(std::stop_token{}, core::Agent::Claude, Component::All, {});
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().is(errDownloadUnavailable)) << both.error().message();
  const ToolStatus row = m.rows().state(core::Agent::Claude);
  ASSERT_TRUE(row.cliInstall);
  EXPECT_EQ(row.cliInstall->status, "failed");
  EXPECT_TRUE(row.cliInstall->failure);
  EXPECT_FALSE(row.guiInstall);

  // A cancel wins.
  std::stop_source cancelled;
  cancelled.request_stop();
  Status stopped = m.install(cancelled.get_token(), core::Agent::Claude, Component::Update, {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(errCancelled)) << stopped.error().message();
}

// The dispatcher is the one place that turns a stop into its answer: every
// component, with or without desktop apps, answers cancelled once stopped.
TEST_F(ToolManagerTest, AStoppedInstallOfAnyComponentAnswersCancelled) {
  for (bool desktopApps : {true, false}) {
    ToolManagerOptions options;
    options.desktopApps = desktopApps;
    ToolManager m(platform_, options);
    for (Component component :
         {Component::Cli, Component::Gui, Component::All, Component::Update}) {
      std::stop_source cancelled;
      cancelled.request_stop();
      Status stopped = m.install(cancelled.get_token(), core::Agent::Codex, component, {});
      ASSERT_FALSE(stopped) << componentId(component) << desktopApps;
      EXPECT_TRUE(stopped.error().is(errCancelled))
          << componentId(component) << desktopApps << ": " << stopped.error().message();
    }
  }
}

using LaunchTest = DesktopAppTest;

// <folder>/<bundle> whose Info.plist names executable, with a program
// Contents/MacOS/run that writes its environment, working folder, process
// and session ids to record.
std::string makeApp(const fs::path& folder, const std::string& bundle,
                    const std::string& executable, const fs::path& record) {
  const fs::path app = folder / bundle;
  fs::create_directories(app / "Contents/MacOS");
  qv::testing::writeFile(app / "Contents/Info.plist",
                         xmlPlist("<key>CFBundleShortVersionString</key><string>1.2</string>"
                                  "<key>CFBundleExecutable</key><string>" +
                                  executable + "</string>"));
  const fs::path run = app / "Contents/MacOS/run";
  qv::testing::writeFile(run,
                         "#!/bin/sh\n{ env; echo \"cwd=$(pwd)\"; echo \"pid=$$\"; "
                         "echo \"sid=$(ps -o sid= -p $$ | tr -d ' ')\"; } > '" +
                             record.string() + ".part' && mv '" + record.string() + ".part' '" +
                             record.string() + "'\n");
  ::chmod(run.c_str(), 0755);
  return app.string();
}

// The record's lines once the program has written it.
std::vector<std::string> recordLines(const fs::path& record) {
  for (int i = 0; i < 300 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> lines;
  if (!fs::exists(record)) return lines;
  std::string text = qv::testing::readFile(record);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST_F(LaunchTest, CodexGetsItsKeyOnceInASessionOfItsOwn) {
  const fs::path home = platform_->homeDir();
  const fs::path record = root_ / "record";
  makeApp(home / "Applications", "ChatGPT.app", "run", record);
  qv::testing::ScopedEnv inherited("QUORVANTIX_CODEX_KEY", "sk-inherited-key");
  auto m = manager();
  ASSERT_TRUE(m.launchGUI(core::Agent::Codex, "sk-this-connection", build::testOrigin()));

  const auto lines = recordLines(record);
  ASSERT_FALSE(lines.empty());
  int keys = 0;
  std::string pid, sid, cwd;
  for (const auto& l : lines) {
    if (l.starts_with("QUORVANTIX_CODEX_KEY=")) {
      ++keys;
      EXPECT_EQ(l, "QUORVANTIX_CODEX_KEY=sk-this-connection");
    }
    if (l.starts_with("pid=")) pid = l.substr(4);
    if (l.starts_with("sid=")) sid = l.substr(4);
    if (l.starts_with("cwd=")) cwd = l.substr(4);
  }
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(cwd, home.string());
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(sid, pid) << "the app leads a session of its own";
}

TEST_F(LaunchTest, ExecutableNamesThatLeadOutOfTheAppAreRefused) {
  const fs::path apps = root_ / "Applications";
  const fs::path record = root_ / "record";
  fs::create_directories(apps);
  for (const std::string name : {"../../../../bin/sh", "MacOS/run", "..", ".", "", "outside"}) {
    const std::string app = makeApp(apps, "Claude.app", name, record);
    // A link in Contents/MacOS that leads to a program elsewhere.
    if (!fs::exists(fs::path(app) / "Contents/MacOS/outside"))
      fs::create_symlink("/bin/sh", fs::path(app) / "Contents/MacOS/outside");
    Status started =
        startGUI(builtMacPrograms(), GUIApp{app, "1.2"}, {"PATH=/usr/bin:/bin"}, root_.string());
    ASSERT_FALSE(started) << name;
    EXPECT_EQ(started.error().message(), "桌面版的程序名无效，已停止打开") << name;
    fs::remove_all(app);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(LaunchTest, WithoutAnAppTheUserIsToldToInstallIt) {
  auto m = manager();
  Status launched = m.launchGUI(core::Agent::Claude, "sk-some-key-1234", build::testOrigin());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), "请先安装桌面版");
}

// An update of both parts leaves the desktop app alone unless the newest
// release is newer than the installed one. Nothing can be fetched here, so
// every part that is tried fails and is named in the error.
TEST_F(LaunchTest, AnUpdateTouchesTheDesktopAppOnlyForANewerRelease) {
  ToolManagerOptions options;
  options.desktopApps = true;
  ToolManager m(platform_, options);
  const fs::path app = bundle(user(), "Claude.app", versionPlist("1.2"));
  m.desktop().refresh({}, core::Agent::Claude);
  ASSERT_EQ(m.rows().state(core::Agent::Claude).guiVersion, "1.2");
  const struct {
    const char* latest;  // recorded in order; "" keeps the one before
    bool tried;
  } cases[] = {{"", false}, {"1.2", false}, {"1.1", false}, {"1.10", true}};
  for (const auto& c : cases) {
    m.rows().recordLatest(core::Agent::Claude, "", c.latest);
    Status updated = m.install(std::stop_token{}, core::Agent::Claude, Component::Update, {});
    ASSERT_FALSE(updated) << c.latest;
    const std::string text = updated.error().message();
    EXPECT_TRUE(text.starts_with(c.tried ? "" : "CLI没有完成：")) << c.latest << ": " << text;
    EXPECT_EQ(text.find("桌面版") != std::string::npos, c.tried) << c.latest << ": " << text;
    EXPECT_EQ(qv::testing::readFile(app / "Contents/Info.plist"), versionPlist("1.2"));
  }
}

}  // namespace
}  // namespace qv::installer
