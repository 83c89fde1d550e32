// What a killed engine leaves in the tools tree, and the next engine's sweep:
// orphaned tool groups ended only while their record is held, folders of
// engines that are gone removed, those of a running engine kept.
#include "installer/tool_runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kGoneEngine[] = "0123456789abcdef";

// A sleeping process in a group of its own, holding the record's lock
// through an inherited descriptor when hold is set, as an npm left running
// by a killed engine does; the record names its group unless the engine was
// killed before it could write it (named false).
struct Orphan {
  Orphan(const fs::path& record, bool hold, bool named = true,
         const std::string& script = "sleep 30 & wait") {
    int fd = ::open(record.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    if (fd == kInheritedFd) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kInheritedFd + 1);
      ::close(fd);
      fd = moved;
    }
    if (hold) {
      EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    }
    SpawnOptions spawn;
    spawn.argv = {"/bin/sh", "-c", script};
    spawn.inheritFd = hold ? fd : -1;
    auto started = Subprocess::spawn(spawn);
    EXPECT_TRUE(started);
    child.emplace(std::move(*started));
    const std::string group = named ? std::to_string(child->pid()) : "";
    EXPECT_EQ(::pwrite(fd, group.data(), group.size(), 0), static_cast<ssize_t>(group.size()));
    // The engine that made it is gone: only the child holds the lock now.
    ::close(fd);
  }
  // Whether the process was ended by SIGKILL (false while it still runs).
  bool killed() {
    auto status = child->wait(2s);
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
  }
  std::optional<Subprocess> child;
};

TEST(ToolRuns, AnOrphanedGroupIsEndedOnlyWhileItsRecordIsHeld) {
  qv::testing::TempDir root;
  const fs::path running = fs::path(root.path()) / "running";
  fs::create_directories(running);
  Orphan held(running / (std::string(kGoneEngine) + "-1.tool"), true);
  // A record nobody holds names a group that may be someone else's by now.
  Orphan stranger(running / (std::string(kGoneEngine) + "-2.tool"), false);
  // A tool that is still starting holds a record that names no group yet:
  // it is waited for, and ended once its group shows.
  Orphan starting(running / (std::string(kGoneEngine) + "-3.tool"), true, false, "sleep 0.3");
  Orphan late(running / (std::string(kGoneEngine) + "-4.tool"), true, false);
  std::jthread names([&] {
    std::this_thread::sleep_for(200ms);
    const int fd = ::open((running / (std::string(kGoneEngine) + "-4.tool")).c_str(), O_WRONLY);
    const std::string group = std::to_string(late.child->pid());
    EXPECT_EQ(::pwrite(fd, group.data(), group.size(), 0), static_cast<ssize_t>(group.size()));
    ::close(fd);
  });

  ToolRuns next(root.path(), true);
  EXPECT_EQ(next.endOrphans(), 2);
  EXPECT_TRUE(held.killed());
  EXPECT_TRUE(late.killed());
  auto waited = starting.child->wait(0ms);
  ASSERT_TRUE(waited.has_value()) << "the sweep did not wait for a tool it could not end";
  EXPECT_TRUE(WIFEXITED(*waited) && WEXITSTATUS(*waited) == 0) << *waited;
  EXPECT_FALSE(stranger.child->wait(200ms).has_value()) << "an unheld record's group was signalled";
  EXPECT_TRUE(fs::is_empty(running));
  stranger.child->kill(SIGKILL);
}

TEST(ToolRuns, FoldersOfAnEngineThatIsGoneGoThoseOfARunningOneStay) {
  qv::testing::TempDir root;
  const fs::path node = fs::path(root.path()) / "node";
  fs::create_directories(node);
  auto running = std::make_unique<ToolRuns>(root.path(), true);
  const fs::path busy = node / (running->folderPrefix("stage-") + "abc123");
  const fs::path gone = node / ("stage-" + std::string(kGoneEngine) + "-abc123");
  const fs::path old = node / "stage-Xy12Zq";
  for (const auto& folder : {busy, gone, old})
    qv::testing::writeFile(folder / "node/bin/node", "x");
  qv::testing::writeFile(node / "stage-file", "not a folder");
  qv::testing::writeFile(node / "v24.2.0/bin/node", "x");

  ToolRuns next(root.path(), true);
  next.endOrphans();
  EXPECT_EQ(next.removeStaleFolders(node, "stage-"), 2);
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(node / "stage-file"));
  EXPECT_TRUE(fs::exists(node / "v24.2.0/bin/node"));

  // A tool of the running engine is recorded while it runs, and its record
  // is left alone by the other engine's sweep.
  ToolCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "ls " + (fs::path(root.path()) / "running").string()};
  auto run = running->run({}, command);
  ASSERT_TRUE(run.status) << run.output;
  EXPECT_NE(run.output.find(".tool"), std::string::npos) << run.output;
  EXPECT_EQ(next.endOrphans(), 0);

  // Once it has ended, its folders are stale too, and its lock is gone.
  running.reset();
  EXPECT_EQ(next.removeStaleFolders(node, "stage-"), 1);
  EXPECT_FALSE(fs::exists(busy));
  // An isolated tree records and sweeps nothing.
  qv::testing::writeFile(gone / "x", "");
  ToolRuns isolated(root.path(), false);
  EXPECT_EQ(isolated.removeStaleFolders(node, "stage-"), 0);
  EXPECT_TRUE(fs::exists(gone));
}

// The engine's lock is its process's own: a child that shares every open
// file of the engine (as one does between its fork and its exec) does not
// keep a killed engine alive, so the next one sweeps at once.
TEST(ToolRuns, AChildSharingTheEnginesFilesDoesNotKeepItAlive) {
  qv::testing::TempDir root;
  const fs::path node = fs::path(root.path()) / "node";
  fs::create_directories(node);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t engine = ::fork();
  ASSERT_GE(engine, 0);
  if (engine == 0) {
    ToolRuns runs(root.path(), true);
    fs::create_directories(node / (runs.folderPrefix("stage-") + "abc123"));
    const pid_t sharing = ::fork();
    if (sharing == 0) {
      // Never execs: holds the engine's descriptors until it is ended.
      ::sleep(30);
      ::_exit(0);
    }
    (void)!::write(ready[1], &sharing, sizeof sharing);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t sharing = -1;
  ASSERT_EQ(::read(ready[0], &sharing, sizeof sharing), static_cast<ssize_t>(sizeof sharing));
  ::close(ready[0]);
  {
    ToolRuns watching(root.path(), true);
    EXPECT_EQ(watching.removeStaleFolders(node, "stage-"), 0) << "the engine is alive";
  }
  ::kill(engine, SIGKILL);
  ASSERT_EQ(::waitpid(engine, nullptr, 0), engine);

  ToolRuns next(root.path(), true);
  next.endOrphans();
  EXPECT_EQ(next.removeStaleFolders(node, "stage-"), 1);
  EXPECT_TRUE(fs::is_empty(fs::path(root.path()) / "running"));
  EXPECT_EQ(::kill(sharing, 0), 0) << "the child sharing the files was gone before the sweep";
  ::kill(sharing, SIGKILL);
}

// A lock file is made under a passing name and renamed once locked. One a
// kill left behind is swept at once, locked or not; one that another engine
// holds while it renames stays.
TEST(ToolRuns, AHalfMadeLockGoesUnlessAnEngineHoldsIt) {
  qv::testing::TempDir root;
  const fs::path running = fs::path(root.path()) / "running";
  fs::create_directories(running);
  const fs::path unlocked = running / (".new-" + std::string(kGoneEngine));
  qv::testing::writeFile(unlocked, "");
  const fs::path holding = running / ".new-fedcba9876543210";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t engine = ::fork();
  ASSERT_GE(engine, 0);
  if (engine == 0) {
    const int fd = ::open(holding.c_str(), O_CREAT | O_RDWR, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);

  ToolRuns next(root.path(), true);
  next.endOrphans();
  EXPECT_FALSE(fs::exists(unlocked));
  EXPECT_TRUE(fs::exists(holding)) << "a lock being made by a live engine was taken";
  ::kill(engine, SIGKILL);
  ASSERT_EQ(::waitpid(engine, nullptr, 0), engine);
  next.endOrphans();
  EXPECT_FALSE(fs::exists(holding)) << "the killed engine's half-made lock stayed";
}

// A recorded tool finds its own group in its record when its program
// starts: the record names the group before the tool does anything.
TEST(ToolRuns, TheRecordNamesTheGroupBeforeTheToolRuns) {
  qv::testing::TempDir root;
  ToolRuns runs(root.path(), true);
  ToolCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "read -r group <&3; echo \"$group $(cut -d' ' -f5 /proc/$$/stat)\""};
  auto run = runs.run({}, command);
  ASSERT_TRUE(run.status) << run.output;
  std::istringstream words(run.output);
  std::string recorded, actual;
  words >> recorded >> actual;
  EXPECT_FALSE(recorded.empty()) << run.output;
  EXPECT_EQ(recorded, actual) << run.output;

  // A program that cannot be started is the run's error, and leaves no
  // record.
  const fs::path plain = fs::path(root.path()) / "plain";
  qv::testing::writeFile(plain, "not a program");
  command.program = plain.string();
  command.args = {};
  auto refused = runs.run({}, command);
  ASSERT_FALSE(refused.status);
  EXPECT_NE(refused.status.error().message().find("Permission denied"), std::string::npos)
      << refused.status.error().message();
  for (const auto& e : fs::directory_iterator(fs::path(root.path()) / "running"))
    EXPECT_FALSE(e.path().string().ends_with(".tool")) << e.path();
}

}  // namespace
}  // namespace qv::installer
