#include "runtime/platform/login_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "core/core.h"
#include "core/core_test_util.h"
#include "testing/fake_relay.h"
#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

constexpr auto spit = ::qv::testing::writeFile;

class LoginPath : public ::testing::Test {
 protected:
  ::qv::testing::TempDir dir_{"qv-login-path"};
  fs::path home_ = dir_.path();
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

// The block as ensureUserPath writes it for folder, with its final line break.
std::string blockFor(const std::string& quotedFolder) {
  return "# quorvantix-path-start\nexport PATH=" + quotedFolder +
         ":$PATH\n"
         "if [ -f \"$HOME/.quorvantix/codex.env\" ]; then\n"
         "  . \"$HOME/.quorvantix/codex.env\"\n"
         "fi\n"
         "# quorvantix-path-end\n";
}

TEST_F(LoginPath, EnsureReplacesOldBlocksAndKeepsMode) {
  spit(home_ / ".zprofile", "export A=1\r\n" + kBlockA + "\r\n" + kBlockA + "\r\nlast");
  ::chmod((home_ / ".zprofile").c_str(), 0640);
  ASSERT_TRUE(ensureUserPath(home_, "/t/it's here/bin"));
  const std::string block = blockFor("'/t/it'\\''s here/bin'");
  EXPECT_EQ(::qv::testing::readFile(home_ / ".zprofile"), "export A=1\nlast\n" + block);
  EXPECT_EQ(fs::status(home_ / ".zprofile").permissions(), fs::perms(0640));
  // With none of bash's profiles there, ~/.bash_profile is created holding
  // only the block.
  EXPECT_EQ(::qv::testing::readFile(home_ / ".bash_profile"), block);
  EXPECT_EQ(fs::status(home_ / ".bash_profile").permissions(), fs::perms(0600));
  // Ensuring again changes nothing.
  ASSERT_TRUE(ensureUserPath(home_, "/t/it's here/bin"));
  EXPECT_EQ(::qv::testing::readFile(home_ / ".zprofile"), "export A=1\nlast\n" + block);
}

// Which profile gets the block for each set of existing profiles: ~/.zprofile
// always, and of bash's three the one a login bash reads. An install done
// twice and then removed leaves every file as it was, byte for byte and mode
// for mode, and no file that was not there.
TEST_F(LoginPath, BlockGoesWhereBashReadsAndRemovalGivesEveryFileBack) {
  const struct {
    const char* name;
    std::vector<std::string> existing;  // the user's profiles
    bool emptyFirst;                    // the first existing profile is an empty file
    std::string bashGets;
  } cases[] = {
      {"none", {}, false, ".bash_profile"},
      {"Debian's .profile alone", {".profile"}, false, ".profile"},
      {".bash_login alone", {".bash_login"}, false, ".bash_login"},
      {".bash_login before .profile", {".bash_login", ".profile"}, false, ".bash_login"},
      {".bash_profile before .profile", {".bash_profile", ".profile"}, false, ".bash_profile"},
      {"all three and .zprofile",
       {".zprofile", ".bash_profile", ".bash_login", ".profile"},
       false,
       ".bash_profile"},
      {"the user's empty .bash_profile still comes first",
       {".bash_profile", ".profile"},
       true,
       ".bash_profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    for (std::size_t i = 0; i < c.existing.size(); ++i) {
      const bool empty = c.emptyFirst && i == 0;
      spit(home_ / c.existing[i], empty ? "" : "# " + c.existing[i] + " of the user\nexport X=1\n");
      ::chmod((home_ / c.existing[i]).c_str(), i % 2 ? 0644 : 0600);
    }
    const auto before = ::qv::testing::fileTree(home_);
    // An install, and another one later (remove, then ensure, as each does).
    for (const char* folder : {"/first/bin", "/second/bin"}) {
      ASSERT_TRUE(removeUserPath(home_));
      ASSERT_TRUE(ensureUserPath(home_, folder));
    }
    EXPECT_EQ(bashLoginProfile(home_), (home_ / c.bashGets).string());
    for (const char* name : {".zprofile", ".bash_profile", ".bash_login", ".profile"}) {
      const std::string text =
          fs::exists(home_ / name) ? ::qv::testing::readFile(home_ / name) : "";
      const bool wanted = std::string(name) == ".zprofile" || name == c.bashGets;
      EXPECT_EQ(text.ends_with(blockFor("'/second/bin'")), wanted) << name << ":\n" << text;
      EXPECT_EQ(text.find("/first/bin"), std::string::npos) << name;
    }
    ASSERT_TRUE(removeUserPath(home_));
    EXPECT_EQ(::qv::testing::fileTree(home_), before);
  }
}

// A stock Debian account (/etc/skel's .profile sources .bashrc, which
// returns early when not interactive): after an install and a Codex
// connection, a login shell keeps ~/.local/bin on PATH and finds the tool,
// and login and interactive shells alike see the Codex key; once codex.env
// is gone, the block loads nothing and says nothing.
TEST_F(LoginPath, RealShellsOfAStockDebianAccount) {
  for (const char* name : {".profile", ".bashrc"}) {
    if (!fs::exists(fs::path("/etc/skel") / name)) GTEST_SKIP() << "no /etc/skel/" << name;
    fs::copy_file(fs::path("/etc/skel") / name, home_ / name);
  }
  fs::create_directories(home_ / ".local/bin");
  const fs::path bin = home_ / "tool's bin";
  fs::create_directories(bin);
  spit(bin / "qv-probe-tool", "#!/bin/sh\necho found\n");
  ::chmod((bin / "qv-probe-tool").c_str(), 0755);
  ASSERT_TRUE(ensureUserPath(home_, bin.string()));
  ASSERT_FALSE(fs::exists(home_ / ".bash_profile"));
  ASSERT_TRUE(core::Paths{home_}.WriteCodex(
      {.Origin = "https://relay.example", .Secret = "sk-codex-1", .Shell = "/bin/bash"}));

  auto shell = [&](std::vector<std::string> argv) {
    RunOptions run;
    run.spawn.argv = std::move(argv);
    run.spawn.env =
        std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "SHELL=/bin/bash"};
    run.spawn.pipeStdout = run.spawn.pipeStderr = true;
    run.timeout = std::chrono::seconds(20);
    auto r = runProcess(run);
    return r ? r->out + "|" + r->err : "did not start";
  };
  const std::string probe =
      "echo \"key=$QUORVANTIX_CODEX_KEY\"; case \":$PATH:\" in *\":$HOME/.local/bin:\"*) echo "
      "local-bin;; esac";
  std::vector<std::vector<std::string>> shells = {
      {"/bin/bash", "-l", "-c", probe + "; qv-probe-tool"}, {"/bin/bash", "-i", "-c", probe}};
  if (fs::exists("/bin/zsh")) shells.push_back({"/bin/zsh", "-l", "-c", probe + "; qv-probe-tool"});
  for (const auto& argv : shells) {
    const std::string out = shell(argv);
    EXPECT_TRUE(out.starts_with("key=sk-codex-1\n")) << argv[0] << " " << argv[1] << ": " << out;
    if (argv[1] == "-l") {
      EXPECT_NE(out.find("found\n"), std::string::npos) << argv[0] << ": " << out;
      if (argv[0] == "/bin/bash") {
        EXPECT_NE(out.find("local-bin\n"), std::string::npos) << out;
      }
    }
  }
  ASSERT_TRUE(core::Paths{home_}.Restore(true));
  const std::string out = shell({"/bin/bash", "-l", "-c", probe});
  EXPECT_EQ(out, "key=\nlocal-bin\n|") << out;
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

TEST_F(LoginPath, UnreadableProfileStopsAtThatFile) {
  fs::create_directory(home_ / ".zprofile");  // reading a folder fails
  auto r = ensureUserPath(home_, "/x/bin");
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(home_ / ".bash_profile"));
}

// A locked ~/.profile is named as the user reads it, and ~/.zprofile, which
// comes first, is left as it was.
TEST_F(LoginPath, LockedProfileIsNamedAndTheOtherStaysAsItWas) {
  spit(home_ / ".profile", "# from skel\n");
  spit(home_ / ".zprofile", "mine\n");
  core::ImmutableFile lock((home_ / ".profile").string());
  if (!lock.locked()) {
    if (qv::testing::runningInCI()) FAIL() << lock.reason();
    GTEST_SKIP() << lock.reason();
  }
  auto r = ensureUserPath(home_, "/x/bin");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrFileLocked));
  EXPECT_NE(r.error().message().find("~/.profile"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find(home_.string()), std::string::npos);
  EXPECT_EQ(::qv::testing::readFile(home_ / ".zprofile"), "mine\n");
  // Removal finds nothing of ours in it and so does not write it.
  EXPECT_TRUE(removeUserPath(home_));
  EXPECT_EQ(::qv::testing::readFile(home_ / ".profile"), "# from skel\n");
}

}  // namespace
}  // namespace qv::runtime
