#include "runtime/platform/open_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/platform/machine.h"
#include "runtime/platform/platform.h"
#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

using ::qv::testing::readFile;

class OpenTargetTest : public ::testing::Test {
 protected:
  // The machine the opener sees: the temporary folder, and the hook on or off.
  static Platform platform(bool noOpen, const fs::path& temp) {
    Machine m;
    m.tempFolder = temp.string();
    m.noOpen = noOpen;
    return Platform(std::make_shared<const Machine>(std::move(m)));
  }
  // Waits up to two seconds for a condition.
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }
  ::qv::testing::TempDir scratch_{"qv-open"};
  fs::path dir_ = scratch_.path();
};

TEST_F(OpenTargetTest, HookLogsInsteadOfOpening) {
  const Platform hooked = platform(true, dir_);
  // With the hook on, even a missing opener is never started.
  ASSERT_TRUE(hooked.openTargetWith("/nonexistent/opener", "https://a.test/account"));
  ASSERT_TRUE(hooked.openTarget("https://a.test/models"));
  fs::path log = dir_ / "quorvantix-opened.log";
  EXPECT_EQ(readFile(log), "https://a.test/account\nhttps://a.test/models\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An unusable TMPDIR loses the line but the open still succeeds.
  EXPECT_TRUE(platform(true, dir_ / "missing").openTarget("https://a.test/x"));
}

// Another user of the shared temporary folder puts something at the log's
// name before the hook writes: the hook writes nothing through it, and the
// open still succeeds.
TEST_F(OpenTargetTest, HookNeverWritesThroughWhatIsAtTheLogsName) {
  const fs::path victim = dir_ / "profile";
  const fs::path log = dir_ / "quorvantix-opened.log";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a symbolic link", [&] { fs::create_symlink(victim, log); }},
      {"a dangling link", [&] { fs::create_symlink(dir_ / "made-by-us", log); }},
      {"a second name of the file", [&] { fs::create_hard_link(victim, log); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    fs::remove(log);
    fs::remove(dir_ / "made-by-us");
    { std::ofstream(victim) << "export PATH=/usr/bin\n"; }
    plant();
    EXPECT_TRUE(platform(true, dir_).openTarget("https://evil.test/x"));
    EXPECT_EQ(readFile(victim), "export PATH=/usr/bin\n");
    EXPECT_FALSE(fs::exists(dir_ / "made-by-us"));
  }
}

TEST_F(OpenTargetTest, StartsOpenerDetachedFromProtocolStreams) {
  const Platform unhooked = platform(false, dir_);
  {
    fs::path out = dir_ / "out";
    fs::remove(out);
    fs::path opener = dir_ / "opener";
    std::ofstream(opener) << "#!/bin/sh\n"
                          << "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1)\n"
                          << "printf '%s\\n' \"$$\" \"$1\" \"$i\" \"$o\" > '" << out.string()
                          << ".tmp'\n"
                          << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    ASSERT_TRUE(
        unhooked.openTargetWith(opener.string(), "https://a.test/download?agent=codex&continue=1"));
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    std::istringstream lines(readFile(out));
    std::string pid, arg, in, outFd;
    std::getline(lines, pid);
    std::getline(lines, arg);
    std::getline(lines, in);
    std::getline(lines, outFd);
    EXPECT_EQ(arg, "https://a.test/download?agent=codex&continue=1");
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(outFd, "/dev/null");
    // The finished opener is reaped, so it does not linger as a zombie.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + pid); })) << pid;
    EXPECT_FALSE(fs::exists(dir_ / "quorvantix-opened.log"));
  }
}

TEST_F(OpenTargetTest, MissingOpenerIsAnError) {
  auto got =
      platform(false, dir_).openTargetWith((dir_ / "no-such-opener").string(), "https://a.test/");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("no-such-opener"), std::string::npos);
}

}  // namespace
}  // namespace qv::runtime
