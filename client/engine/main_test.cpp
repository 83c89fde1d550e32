// The built engine, driven through its standard streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "core/core_test_util.h"
#include "testing/engine_harness.h"
#include "testing/fake_relay.h"
#include "testing/test_files.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using ::qv::testing::EngineProcess;

// The restore an uninstaller starts, run on home; it must end with status 0.
void expectRestoredAtUninstall(const std::string& home) {
  qv::testing::ScopedEnv relayHome("RELAY_HOME", home.c_str());
  RunOptions run;
  run.spawn.argv = {QV_ENGINE_PATH, "--restore-on-uninstall"};
  run.timeout = 30s;
  auto restored = runProcess(std::move(run));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->exitCode, 0) << restored->err;
}

EngineProcess startEngine(std::vector<std::string> args = {}) {
  return EngineProcess::start(QV_ENGINE_PATH, std::move(args));
}

Json parsed(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  if (!line) return Json();
  auto j = parseJson(*line);
  EXPECT_TRUE(j.has_value()) << *line;
  return j ? *j : Json();
}

// Reads until the reply carrying the id, skipping pushed state lines.
Json replyTo(EngineProcess& engine, const std::string& id) {
  for (;;) {
    auto line = engine.readLine(5s);
    if (!line) {
      ADD_FAILURE() << "no reply for id " << id;
      return Json();
    }
    Json j = parsed(line);
    if (j.contains("id") || j.contains("error")) {
      if (jsonString(j, "id") == id) return j;
      ADD_FAILURE() << "unexpected line before the reply to " << id << ": " << *line;
      return j;
    }
  }
}

// The lines an engine may push after its initial one before it goes quiet:
// the pusher's first line and the reply of its own refresh, and on a loaded
// machine, where each lands in a tick of its own, one for each agent's first
// probe and one for the refresh's result. An engine that keeps pushing
// passes any bound.
constexpr int kStartPushes = 8;

// After start-up the engine has pushed its initial line, the pusher's first
// line and the reply of its own refresh; then it stays quiet.
void settle(EngineProcess& engine) {
  ASSERT_TRUE(engine.readLine(5s));
  for (int more = 0; more < 2 || !engine.quietFor(700ms); ++more) {
    ASSERT_LE(more, kStartPushes);
    ASSERT_TRUE(engine.readLine(5s));
  }
}

TEST(EngineBinary, StartsWithProvisionalRowsThenGoesQuiet) {
  auto engine = startEngine();
  Json first = parsed(engine.readLine());
  ASSERT_TRUE(first.contains("state"));
  EXPECT_FALSE(first.contains("id"));
  const Json& rows = first["state"]["statuses"];
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["agent"], "claude");
  EXPECT_EQ(rows[1]["agent"], "codex");
  const std::set<std::string> provisional = {"checking", "nocli", "none"};
  for (const auto& row : rows) {
    EXPECT_TRUE(provisional.contains(row["state"].get<std::string>())) << row.dump();
    EXPECT_EQ(row["button"], "");
  }
  // The pusher's first tick and the reply of the start-up refresh follow,
  // both without an id, in either order (the pusher may also catch the rows
  // of the refresh before its reply is written). Then the engine is idle and
  // pushes nothing.
  int more = 0;
  while (more < 2 || !engine.quietFor(700ms)) {
    Json j = parsed(engine.readLine(5s));
    EXPECT_TRUE(j.contains("state"));
    EXPECT_FALSE(j.contains("id"));
    ASSERT_LE(++more, kStartPushes) << "an idle engine keeps pushing";
  }
  engine.closeInput();
  EXPECT_EQ(engine.waitExit(), 0);
}

TEST(EngineBinary, MalformedLinesAreRefusedAndServingGoesOn) {
  auto engine = startEngine();
  settle(engine);
  const std::string bad = "请求格式无效";
  struct Case {
    std::string line;
    std::string replyId;  // expected id of the reply ("" = none)
    std::string error;    // expected error ("" = a state reply)
  };
  auto padded = [](std::string json, std::size_t total) {
    json.resize(total, ' ');
    return json;
  };
  const Case cases[] = {
      {R"({"id":"u","action":"state","extra":1})", "u", bad},
      {R"({"id":"d","ID":"dup","action":"state"})", "dup", ""},
      {R"({"id":"t","action":"state","confirm":"yes"})", "t", bad},
      {R"({"id":"two","action":"state"} {"id":"x"})", "two", bad},
      {R"({"id":"","action":"state"})", "", bad},
      {R"({"id":")" + std::string(65, 'i') + R"(","action":"state"})", "", bad},
      {R"({"id":")" + std::string(64, 'i') + R"(","action":"state"})", std::string(64, 'i'), ""},
      {"not json", "", bad},
      {R"({"id":"c","action":"cancel-install","agent":"gemini"})", "c", "应用无效"},
      {R"({"id":"s","action":"state"}   )", "s", ""},
      // 65,535 bytes and the "\n" fit; one byte more does not.
      {padded(R"({"id":"fits","action":"state"})", 65535), "fits", ""},
      {padded(R"({"id":"long","action":"state"})", 65536), "", bad},
      {R"({"id":"after","action":"state"})", "after", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(engine.send(c.line));
    Json reply = parsed(engine.readLine(5s));
    std::string label = c.line.substr(0, 80);
    EXPECT_EQ(jsonString(reply, "id"), c.replyId) << label;
    if (c.error.empty()) {
      EXPECT_TRUE(reply.contains("state")) << label;
      EXPECT_FALSE(reply.contains("error")) << label;
    } else {
      EXPECT_EQ(jsonString(reply, "error"), c.error) << label;
      EXPECT_FALSE(reply.contains("state")) << label;
    }
  }
  engine.closeInput();
  EXPECT_EQ(engine.waitExit(), 0);
}

// A connection whose claim the service holds keeps the worker busy: eight
// requests wait, a ninth is refused at once, and state and read requests are
// answered meanwhile. Released, the worker answers the rest in order.
TEST(EngineBinary, BusyWorkerQueuesEightAndStillAnswersStateAndReads) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  qv::testing::Script held;
  held.hold = true;
  relay.script("POST", "/api/install/claim", held);

  qv::testing::TempDir userHome;
  auto engine =
      EngineProcess::start(QV_ENGINE_PATH, {}, {"HOME=" + userHome.path(), "XDG_CONFIG_HOME="});
  settle(engine);
  ASSERT_TRUE(engine.send(
      R"({"id":"busy","action":"connect-ticket","agent":"claude","ticket":"qvt_held0001"})"));
  for (int i = 0; i < 500 && relay.held() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay.held(), 1);

  for (int i = 1; i <= 8; ++i)
    ASSERT_TRUE(engine.send(R"({"id":"q)" + std::to_string(i) + R"(","action":"home"})"));
  ASSERT_TRUE(engine.send(R"({"id":"ninth","action":"home"})"));
  Json refused = replyTo(engine, "ninth");
  EXPECT_EQ(jsonString(refused, "error"), "操作正在进行，请稍后再试");
  EXPECT_FALSE(refused.contains("state"));

  ASSERT_TRUE(engine.send(R"({"id":"st","action":"state"})"));
  EXPECT_TRUE(replyTo(engine, "st").contains("state"));
  ASSERT_TRUE(engine.send(R"({"id":"read","action":"mcp-list","agent":"claude"})"));
  Json read = replyTo(engine, "read");
  EXPECT_TRUE(read.contains("state"));
  EXPECT_FALSE(read.contains("error")) << read.dump();

  relay.release();
  EXPECT_TRUE(replyTo(engine, "busy").contains("state"));
  for (int i = 1; i <= 8; ++i)
    EXPECT_TRUE(replyTo(engine, "q" + std::to_string(i)).contains("state"));
  engine.closeInput();
  EXPECT_EQ(engine.waitExit(), 0);
}

// A test origin from the environment must be a loopback one; anything else
// is ignored, said once on standard error, and the engine serves on.
TEST(EngineBinary, RefusesATestOriginThatIsNotLoopback) {
  if (build::kTestOriginEnv[0] == '\0') GTEST_SKIP() << "a build without the test origin variable";
  for (const char* value :
       {"https://relay.example", "http://10.0.0.1:47380", "http://127.0.0.1:47380/api",
        "http://127.0.0.1:0", "http://localhost:47380", ""}) {
    auto engine = EngineProcess::start(QV_ENGINE_PATH, {},
                                       {std::string(build::kTestOriginEnv) + "=" + value});
    ASSERT_TRUE(engine.readLine()) << value;
    ASSERT_TRUE(engine.send(R"({"id":"1","action":"state"})"));
    EXPECT_TRUE(replyTo(engine, "1").contains("state")) << value;
    engine.closeInput();
    EXPECT_EQ(engine.waitExit(), 0) << value;
    const std::string err = engine.stderrText();
    EXPECT_THAT(err, ::testing::HasSubstr(std::string(build::kTestOriginEnv) + " 的值已忽略"))
        << value;
    EXPECT_THAT(err, ::testing::HasSubstr(build::kTestBuildOrigin)) << value;
  }
}

TEST(EngineBinary, EndOfInputExitsZeroPromptly) {
  auto engine = startEngine();
  ASSERT_TRUE(engine.readLine());
  auto start = std::chrono::steady_clock::now();
  engine.closeInput();
  EXPECT_EQ(engine.waitExit(3s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(EngineBinary, ClosedOutputDoesNotKillTheEngine) {
  auto engine = startEngine();
  ASSERT_TRUE(engine.readLine());
  engine.closeOutput();
  ASSERT_TRUE(engine.send(R"({"id":"1","action":"state"})"));
  std::this_thread::sleep_for(300ms);
  engine.closeInput();
  EXPECT_EQ(engine.waitExit(), 0);
}

// A program started in folder with an unlimited core size (and, when the
// test runs as root, as the user nobody, so that what /proc shows of it
// differs from what it would show of an ordinary process), waited for until
// its first line on standard output, then killed with SIGSEGV.
struct Crash {
  bool started = false;
  bool procOwnedByRoot = false;  // /proc/<pid>/status, while it ran
  int status = 0;
};

Crash crashWithUnlimitedCores(const std::string& folder, const std::vector<std::string>& argv) {
  Crash crash;
  // Its input stays open until it is killed: the engine ends by itself at
  // the end of its input, and must still be running when the signal comes.
  int out[2], in[2];
  if (::pipe(out) != 0) return crash;
  if (::pipe(in) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return crash;
  }
  const uid_t runAs = ::getuid() == 0 ? 65534 : ::getuid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(in[0], STDIN_FILENO);
    ::close(out[0]);
    ::close(in[1]);
    struct rlimit unlimited {};
    ::getrlimit(RLIMIT_CORE, &unlimited);
    unlimited.rlim_cur = unlimited.rlim_max;
    if (::getuid() == 0) unlimited.rlim_cur = unlimited.rlim_max = RLIM_INFINITY;
    ::setrlimit(RLIMIT_CORE, &unlimited);
    if (::chdir(folder.c_str()) != 0 || (::getuid() == 0 && ::setuid(runAs) != 0)) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string home = "HOME=" + folder, relay = "RELAY_HOME=" + folder;
    // A sanitizer build would catch the signal itself and exit instead.
    char* env[] = {home.data(), relay.data(), const_cast<char*>("PATH=/usr/bin:/bin"),
                   const_cast<char*>("ASAN_OPTIONS=handle_segv=0"), nullptr};
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  char c = 0;
  crash.started = pid > 0 && ::read(out[0], &c, 1) == 1;
  if (crash.started) {
    struct stat st {};
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    crash.procOwnedByRoot = ::stat(status.c_str(), &st) == 0 && st.st_uid == 0 && runAs != 0;
  }
  if (pid > 0) {
    ::kill(pid, SIGSEGV);
    ::waitpid(pid, &crash.status, 0);
  }
  ::close(out[0]);
  ::close(in[1]);
  return crash;
}

bool holdsACoreFile(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with("core")) return true;
  return false;
}

// The engine holds relay keys: a crash, whatever the core size limit it was
// started with, writes no core file, and the kernel treats it as a process
// that may not be dumped (its /proc files belong to root). An ordinary
// program crashed the same way shows that this machine would write one.
TEST(EngineBinary, ACrashLeavesNoCoreFile) {
  ::qv::testing::TempDir folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);

  const Crash plain =
      crashWithUnlimitedCores(folder.path(), {"/bin/sh", "-c", "echo up; exec sleep 30"});
  ASSERT_TRUE(plain.started);
  EXPECT_FALSE(plain.procOwnedByRoot);
  const bool machineDumps = WCOREDUMP(plain.status) || holdsACoreFile(folder.path());
  std::filesystem::remove_all(folder.path());
  std::filesystem::create_directory(folder.path());
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);

  const Crash engine = crashWithUnlimitedCores(folder.path(), {QV_ENGINE_PATH});
  ASSERT_TRUE(engine.started);
  ASSERT_TRUE(WIFSIGNALED(engine.status));
  EXPECT_EQ(WTERMSIG(engine.status), SIGSEGV);
  EXPECT_FALSE(WCOREDUMP(engine.status));
  EXPECT_FALSE(holdsACoreFile(folder.path()));
  EXPECT_TRUE(engine.procOwnedByRoot);
  if (!machineDumps)
    std::cout << "note: this machine writes no core file of a plain program either\n";
}

// Reads the engine's standard output to its end.
std::string stdoutText(EngineProcess& engine) {
  std::string text;
  while (auto line = engine.readLine(2s)) text += *line + "\n";
  return text;
}

// The exact argument lists choose a stand-alone job; --help and --version
// answer on standard output; every other list is refused with the same
// usage text on standard error and status 2, and nothing is served.
TEST(EngineBinary, ArgumentRules) {
  // A bundle folder that exists already: the preparation refuses it at once.
  ::qv::testing::TempDir existing;
  auto help = startEngine({"--help"});
  ASSERT_EQ(help.waitExit(), 0);
  const std::string usage = stdoutText(help);
  EXPECT_EQ(help.stderrText(), "");
  for (const char* named :
       {"--restore-on-uninstall", "--prepare-offline <目录>", "--help", "--version"})
    EXPECT_THAT(usage, ::testing::HasSubstr(named));

  auto version = startEngine({"--version"});
  EXPECT_EQ(version.waitExit(), 0);
  EXPECT_EQ(stdoutText(version), std::string("quorvantix-engine ") + build::kVersion + "\n");

  struct Refused {
    std::vector<std::string> args;
    std::string problem;
  };
  const Refused refused[] = {
      {{"--unknown"}, "无法识别的参数：--unknown"},
      {{"stray"}, "无法识别的参数：stray"},
      {{"--prepare-offline"}, "--prepare-offline 后面要有且只有一个目录"},
      {{"--prepare-offline", "a", "b"}, "--prepare-offline 后面要有且只有一个目录"},
      {{"--restore-on-uninstall", "extra"}, "--restore-on-uninstall 不接受其他参数"},
      {{"--help", "--version"}, "--help 不接受其他参数"},
  };
  for (const auto& c : refused) {
    std::string label = ::testing::PrintToString(c.args);
    auto engine = startEngine(c.args);
    EXPECT_EQ(engine.waitExit(), 2) << label;
    EXPECT_EQ(engine.stderrText(), "quorvantix-engine：" + c.problem + "\n\n" + usage) << label;
    EXPECT_EQ(stdoutText(engine), "") << label;
  }

  // Status 1 and the error as one line on standard error.
  auto prepare = startEngine({"--prepare-offline", existing.path()});
  EXPECT_EQ(prepare.waitExit(), 1);
  EXPECT_EQ(prepare.stderrText(), "离线输出目录必须不存在：这个文件夹已经存在\n");
  EXPECT_FALSE(prepare.readLine(200ms));
}

// The uninstall restore of a home the engine never touched succeeds quietly.
TEST(EngineBinary, RestoreOnUninstallOfAnUntouchedHome) {
  auto engine = startEngine({"--restore-on-uninstall"});
  EXPECT_EQ(engine.waitExit(), 0);
  EXPECT_EQ(engine.stderrText(), "");
  EXPECT_FALSE(engine.readLine(200ms));
}

// A home the engine never connected keeps the user's settings.json byte for
// byte through the uninstall restore, whatever its layout.
TEST(EngineBinary, RestoreOnUninstallKeepsAFileWithoutOurKeysByteForByte) {
  qv::testing::TempDir home;
  const std::string mine = "{\"theme\":\"dark\",  \"env\": {\"EDITOR\": \"vim\"}}";
  qv::testing::writeFile(home.path() + "/.claude/settings.json", mine);
  expectRestoredAtUninstall(home.path());
  EXPECT_EQ(qv::testing::readFile(home.path() + "/.claude/settings.json"), mine);
}

// An earlier connection that failed on a locked ~/.bashrc left its copy and
// entry: the file is still the user's, so the uninstall's restore leaves it
// alone and succeeds.
TEST(EngineBinary, RestoreOnUninstallSucceedsBesideALockedFileThatWasNeverChanged) {
  qv::testing::TempDir home;
  const std::string bashrc = home.path() + "/.bashrc";
  const std::string mine = "# from skel\n";
  qv::testing::writeFile(bashrc, mine);
  qv::testing::writeFile(bashrc + ".quorvantix.bak", mine);
  qv::testing::writeFile(
      home.path() + "/.quorvantix/backup-manifest.tsv",
      "# quorvantix backup manifest v1\n.bashrc\t1\t" + sha256Hex(mine) + "\t-\n");
  core::ImmutableFile lock(bashrc);
  if (!lock.locked()) {
    if (qv::testing::runningInCI()) FAIL() << lock.reason();
    GTEST_SKIP() << lock.reason();
  }
  expectRestoredAtUninstall(home.path());
  EXPECT_EQ(qv::testing::readFile(bashrc), mine);
  EXPECT_FALSE(core::exists(bashrc + ".quorvantix.bak"));
}

}  // namespace
}  // namespace qv
