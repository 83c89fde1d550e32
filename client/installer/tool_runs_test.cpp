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
#include <string>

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
  // A tool whose engine was killed while starting it holds a record that
  // names no group: it is waited for, as it cannot be ended.
  Orphan starting(running / (std::string(kGoneEngine) + "-3.tool"), true, false, "sleep 0.3");

  ToolRuns next(root.path(), true);
  EXPECT_EQ(next.endOrphans(), 1);
  EXPECT_TRUE(held.killed());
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

}  // namespace
}  // namespace qv::installer
