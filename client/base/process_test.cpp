#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Gone or a zombie (killed, reparented, not yet reaped by whoever adopted it).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

RunOptions shell(const std::string& script) {
  RunOptions o;
  o.spawn.argv = {"/bin/sh", "-c", script};
  return o;
}

TEST(RunProcessTest, CapturesStatusStreamsInputEnvironmentAndFolder) {
  qv::testing::TempDir tmp;
  struct Case {
    RunOptions options;
    int exitCode;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back({shell("echo out; echo err >&2; exit 3"), 3, "out\n", "err\n"});
  {
    RunOptions o = shell("cat");
    o.input = std::string(200000, 'x');  // more than a pipe holds
    cases.push_back({o, 0, std::string(200000, 'x'), ""});
  }
  {
    RunOptions o = shell("printf %s \"$QV_TEST_VALUE\"; pwd >&2");
    o.spawn.env = std::vector<std::string>{"QV_TEST_VALUE=a b", "PATH=/usr/bin:/bin"};
    o.spawn.cwd = tmp.path();
    cases.push_back({o, 0, "a b", tmp.path() + "\n"});
  }
  {
    RunOptions o = shell("head -c 100 /dev/zero");
    o.maxOutput = 10;
    cases.push_back({o, 0, std::string(10, '\0'), ""});
  }
  for (auto& c : cases) {
    std::string label = c.options.spawn.argv.back();
    auto r = runProcess(c.options);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->exitCode, c.exitCode) << label;
    EXPECT_EQ(r->out, c.out) << label;
    EXPECT_EQ(r->err, c.err) << label;
    EXPECT_FALSE(r->timedOut) << label;
  }
}

// A time-out ends the child and what it started, even when the grandchild
// keeps the output pipe open.
TEST(RunProcessTest, TimeOutAndStopEndTheWholeGroup) {
  for (bool viaStop : {false, true}) {
    RunOptions o = shell("sleep 30 & echo $!; wait");
    std::stop_source stop;
    std::jthread stopper;
    if (viaStop) {
      o.stop = stop.get_token();
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
      });
    } else {
      o.timeout = 200ms;
    }
    auto start = std::chrono::steady_clock::now();
    auto r = runProcess(o);
    ASSERT_TRUE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r->timedOut, !viaStop);
    EXPECT_EQ(r->cancelled, viaStop);
    EXPECT_FALSE(r->success());
    pid_t grandchild = std::stoi(r->out);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(running(grandchild)) << "grandchild still alive";
  }
}

// Both streams together, cut to their last bytes, and the child's number
// told as it starts.
TEST(RunProcessTest, KeepsTheTailOfBothStreamsInArrivalOrder) {
  struct Case {
    std::string script;
    int exitCode;
    std::string out;
  } cases[] = {
      {"head -c 20000 /dev/zero | tr '\\0' a; printf END; exit 3", 3, "aaaaaaaaaaaaaEND"},
      {"echo ok; sleep 0.1; echo err >&2", 0, "ok\nerr\n"},
  };
  for (const auto& c : cases) {
    RunOptions o = shell(c.script);
    o.spawn.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    o.output = OutputKept::tailOfBoth;
    o.maxOutput = 16;
    pid_t told = -1;
    o.started = [&](pid_t pid) { told = pid; };
    auto r = runProcess(o);
    ASSERT_TRUE(r) << c.script;
    EXPECT_GT(told, 0) << c.script;
    EXPECT_TRUE(r->ended) << c.script;
    EXPECT_EQ(r->exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, "") << c.script;
  }
}

// A child that leaves a grandchild holding the output open does not hold
// the caller beyond the drain, and keeps its own result.
TEST(RunProcessTest, ABoundedDrainEndsAfterTheChildExits) {
  RunOptions o = shell("echo started; sleep 30 & exit 0");
  o.output = OutputKept::tailOfBoth;
  o.drain = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = runProcess(o);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "started\n");
}

// Without a grace the stop kills the child's whole group at once, with
// standard input at /dev/null: nothing of it is left.
TEST(RunProcessTest, KillingAtOnceEndsTheWholeGroup) {
  RunOptions o = shell("sleep 30 & echo $!; sleep 30 & echo $!; cat; wait");
  o.pipeInput = false;
  o.killGrace = 0ms;
  o.drain = 2s;
  std::stop_source stop;
  o.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto r = runProcess(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->signal, SIGKILL);
  std::istringstream pids(r->out);
  int seen = 0;
  for (pid_t pid; pids >> pid; ++seen) {
    for (int i = 0; i < 100 && running(pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(pid)) << pid;
  }
  EXPECT_EQ(seen, 2);
}

// A pipe the child has closed is closed once. The run goes on waiting for
// the child, and a file another thread opens meanwhile takes the pipe's
// freed number; the run's end must leave that file open.
TEST(RunProcessTest, APipeClosedEarlyIsNotClosedAgainUnderAnotherThreadsFile) {
  qv::testing::TempDir tmp;
  const std::string path = tmp.path() + "/other";
  RunOptions o = shell("exec >&- 2>&-; sleep 0.4");
  o.pipeInput = false;
  int other = -1;
  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    other = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  });
  auto r = runProcess(o);
  opener.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  ASSERT_GE(other, 0);
  EXPECT_NE(::fcntl(other, F_GETFD), -1) << "the file's descriptor was closed by the run";
  ::close(other);
}

TEST(RunProcessTest, MissingProgramIsAnError) {
  RunOptions o;
  o.spawn.argv = {"qv-no-such-program-anywhere"};
  EXPECT_FALSE(runProcess(o));
  o.spawn.argv = {"/nonexistent/program"};
  EXPECT_FALSE(runProcess(o));
}

// A bare program name is looked up where the caller says, never in the
// PATH of this process: the search path without an env list, the PATH of
// the env list when there is one.
TEST(RunProcessTest, BareNamesAreFoundOnTheGivenPathOnly) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  for (const char* folder : {"given", "process", "listed"}) {
    const std::string tool = dir.path() + "/" + folder + "/qv-lookup-tool";
    fs::create_directories(fs::path(tool).parent_path());
    std::ofstream(tool) << "#!/bin/sh\necho " << folder << "\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  const std::string given = dir.path() + "/given";
  const std::string listed = dir.path() + "/listed";
  testing::ScopedEnv env("PATH", (dir.path() + "/process:/usr/bin:/bin").c_str());
  struct Case {
    std::string searchPath;
    std::optional<std::vector<std::string>> env;
    std::string want;  // empty: not found
  } cases[] = {
      {given + ":/usr/bin:/bin", std::nullopt, "given\n"},
      {given, std::vector<std::string>{"PATH=" + listed}, "listed\n"},
      {"", std::nullopt, ""},
      {given, std::vector<std::string>{"HOME=/"}, ""},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.spawn.argv = {"qv-lookup-tool"};
    o.spawn.searchPath = c.searchPath;
    o.spawn.env = c.env;
    auto r = runProcess(o);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.searchPath;
      EXPECT_EQ(r.error().message(), "spawn qv-lookup-tool: not found");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->out, c.want) << c.searchPath;
    }
  }
}

TEST(PathLookupTest, SplitKeepsEmptyEntries) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"/bin", {"/bin"}},
      {"/usr/bin::/bin", {"/usr/bin", "", "/bin"}},
      {":/bin:", {"", "/bin", ""}},
      {"rel:/bin", {"rel", "/bin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitPath(c.path), c.want) << c.path;
}

TEST(PathLookupTest, FindsTheFirstExecutableFileAndSkipsFoldersAndRelativeEntries) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const std::string root = dir.path();
  auto tool = [&](const std::string& folder, fs::perms perms) {
    fs::create_directories(root + "/" + folder);
    std::ofstream(root + "/" + folder + "/tool") << "#!/bin/sh\n";
    fs::permissions(root + "/" + folder + "/tool", perms);
  };
  fs::create_directories(root + "/folder/tool");
  tool("plain", fs::perms::owner_read | fs::perms::owner_write);
  tool("rel", fs::perms::owner_all);
  tool("abs", fs::perms::owner_all);
  // The same folder as a relative entry, seen from the working folder.
  const std::string rel = fs::relative(root + "/rel", fs::current_path()).string();
  ASSERT_NE(rel.front(), '/');

  const std::string skipped = root + "/folder:" + root + "/plain:" + root + "/none:";
  struct Case {
    std::string path;
    PathEntries entries;
    std::string want;
  } cases[] = {
      {skipped + rel + ":" + root + "/abs", PathEntries::withRelative, rel + "/tool"},
      {skipped + rel + ":" + root + "/abs", PathEntries::absoluteOnly, root + "/abs/tool"},
      {skipped, PathEntries::withRelative, ""},
      {"", PathEntries::withRelative, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findInPath("tool", c.path, c.entries), c.want) << c.path;
}

}  // namespace
}  // namespace qv
