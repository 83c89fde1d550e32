#include "runtime/platform/login_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

constexpr auto spit = ::qv::testing::writeFile;

class LoginPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-login-path-XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

const std::string kBlockA =
    "# quorvantix-path-start\nexport PATH='/old/bin':$PATH\n# quorvantix-path-end";

TEST(StripPathBlock, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"no block", "a\nb\n", "a\nb\n"},
      {"crlf", "a\r\nb\r\n", "a\nb\n"},
      {"one block", "a\n" + kBlockA + "\nb\n", "a\nb\n"},
      {"two blocks", kBlockA + "\nx\n" + kBlockA + "\n", "x\n"},
      {"no final newline", "a\n" + kBlockA, "a"},
      {"marker with trailing blank is not a marker",
       "# quorvantix-path-start \nkeep\n# quorvantix-path-end \n",
       "# quorvantix-path-start \nkeep\n# quorvantix-path-end \n"},
      {"lone end marker", "a\n# quorvantix-path-end\nb", "a\nb"},
      {"start without end keeps the user's lines", "a\n# quorvantix-path-start\nmine\nalso\n",
       "a\nmine\nalso\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripPathBlock(c.in), c.want) << c.name;
}

TEST_F(LoginPath, EnsureReplacesOldBlocksAndKeepsMode) {
  spit(home_ / ".zprofile", "export A=1\r\n" + kBlockA + "\r\n" + kBlockA + "\r\nlast");
  ::chmod((home_ / ".zprofile").c_str(), 0640);
  ASSERT_TRUE(ensureUserPath(home_, "/t/it's here/bin"));
  const std::string block =
      "# quorvantix-path-start\nexport PATH='/t/it'\\''s here/bin':$PATH\n"
      "# quorvantix-path-end\n";
  EXPECT_EQ(::qv::testing::readFile(home_ / ".zprofile"), "export A=1\nlast\n" + block);
  EXPECT_EQ(fs::status(home_ / ".zprofile").permissions(), fs::perms(0640));
  // A profile that did not exist is created holding only the block.
  EXPECT_EQ(::qv::testing::readFile(home_ / ".bash_profile"), block);
  EXPECT_EQ(fs::status(home_ / ".bash_profile").permissions(), fs::perms(0600));
  // Ensuring again changes nothing.
  ASSERT_TRUE(ensureUserPath(home_, "/t/it's here/bin"));
  EXPECT_EQ(::qv::testing::readFile(home_ / ".zprofile"), "export A=1\nlast\n" + block);
}

TEST_F(LoginPath, RunsInARealShell) {
  const fs::path bin = home_ / "tool's bin";
  fs::create_directories(bin);
  spit(bin / "qv-probe-tool", "#!/bin/sh\necho found\n");
  ::chmod((bin / "qv-probe-tool").c_str(), 0755);
  ASSERT_TRUE(ensureUserPath(home_, bin.string()));
  std::string cmd =
      "HOME='" + home_.string() + "' sh -c '. \"$HOME/.bash_profile\"; qv-probe-tool'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "found\n");
}

TEST_F(LoginPath, RemoveLeavesMissingFilesMissingAndWritesThroughLinks) {
  fs::path real = home_ / "dotfiles-zprofile";
  spit(real, "mine\n" + kBlockA + "\n");
  fs::create_symlink(real, home_ / ".zprofile");
  ASSERT_TRUE(removeUserPath(home_));
  EXPECT_TRUE(fs::is_symlink(home_ / ".zprofile"));
  EXPECT_EQ(::qv::testing::readFile(real), "mine\n");
  EXPECT_FALSE(fs::exists(home_ / ".bash_profile"));
}

TEST_F(LoginPath, AProfileMadeForTheBlockGoesWithIt) {
  ASSERT_TRUE(ensureUserPath(home_, "/x/bin"));
  ASSERT_TRUE(fs::exists(home_ / ".zprofile"));
  // The user's own empty file and a file with text of theirs stay.
  spit(home_ / ".bash_profile", "");
  ASSERT_TRUE(removeUserPath(home_));
  EXPECT_FALSE(fs::exists(home_ / ".zprofile"));
  EXPECT_TRUE(fs::exists(home_ / ".bash_profile"));
  spit(home_ / ".zprofile", "mine\n" + kBlockA + "\n");
  ASSERT_TRUE(removeUserPath(home_));
  EXPECT_EQ(::qv::testing::readFile(home_ / ".zprofile"), "mine\n");
}

TEST_F(LoginPath, UnreadableProfileStopsAtThatFile) {
  fs::create_directory(home_ / ".zprofile");  // reading a folder fails
  auto r = ensureUserPath(home_, "/x/bin");
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(home_ / ".bash_profile"));
}

}  // namespace
}  // namespace qv::runtime
