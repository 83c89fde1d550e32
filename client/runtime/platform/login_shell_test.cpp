#include "runtime/platform/login_shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "runtime/platform/platform.h"
#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using ::qv::testing::readFile;
using ::qv::testing::writeFile;

class LoginShell : public ::testing::Test {
 protected:
  LoginShellQuestion question(const std::string& shell) const {
    return {.shell = shell,
            .env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
            .cwd = home_.string()};
  }
  // A stock Debian account: .profile sources .bashrc, which returns early
  // when the shell is not interactive.
  void seedDebianHome() const {
    for (const char* name : {".profile", ".bashrc"})
      fs::copy_file(fs::path("/etc/skel") / name, home_ / name);
  }
  ::qv::testing::TempDir dir_{"qv-login-shell"};
  fs::path home_ = dir_.path();
};

// Users export the folders where their shell's files put them: at the end of
// ~/.bashrc (read only by interactive shells), in ~/.profile (login shells),
// or in the file POSIX sh reads through ENV. Start-up files that print are
// no trouble, and a value with a line break stays whole.
TEST_F(LoginShell, FindsWhatTheStartupFilesExport) {
  seedDebianHome();
  writeFile(home_ / ".bashrc", readFile(home_ / ".bashrc") +
                                   "echo 'Welcome back'\nexport CODEX_HOME=\"$HOME/codex home\"\n");
  writeFile(home_ / ".profile", "export CLAUDE_CONFIG_DIR=~/claude\nexport ODD='a\nb'\n" +
                                    readFile(home_ / ".profile") + "export ENV=~/.shrc\n");
  writeFile(home_ / ".shrc", "export CODEX_HOME=/from/shrc\n");
  const struct {
    const char* shell;
    std::string codexHome;
  } cases[] = {
      {"/bin/bash", home_.string() + "/codex home"},
      {"/bin/sh", "/from/shrc"},
  };
  for (const auto& c : cases) {
    auto vars = askLoginShell(question(c.shell));
    ASSERT_TRUE(vars) << c.shell << ": " << vars.error().message();
    EXPECT_EQ((*vars)["CODEX_HOME"], c.codexHome) << c.shell;
    EXPECT_EQ((*vars)["CLAUDE_CONFIG_DIR"], home_.string() + "/claude") << c.shell;
    EXPECT_EQ((*vars)["ODD"], "a\nb") << c.shell;
    EXPECT_EQ((*vars)["HOME"], home_.string()) << c.shell;
  }
}

// A shell that never answers, or is no shell at all, gives no answer; the
// question ends by its bound and ends what the shell started.
TEST_F(LoginShell, NoAnswerIsAFailure) {
  seedDebianHome();
  writeFile(home_ / ".hang", "sleep 600\n");
  writeFile(home_ / ".bashrc", ". ~/.hang\n" + readFile(home_ / ".bashrc"));
  auto hung = question("/bin/bash");
  hung.timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(askLoginShell(hung));
  EXPECT_FALSE(askLoginShell(question("/bin/false")));
  EXPECT_FALSE(askLoginShell(question((home_ / "no-such-shell").string())));
}

TEST(AgentDirsFor, EngineEnvironmentFirstThenTheLoginShell) {
  const struct {
    const char* name;
    std::string codexHome, claudeConfigDir;  // the engine's environment
    std::map<std::string, std::string> exported;
    bool asked;
    core::AgentDirs want;
  } cases[] = {
      {"both from the engine",
       "/e/codex",
       "/e/claude",
       {{"CODEX_HOME", "/s/codex"}},
       false,
       {"/e/codex", "/e/claude"}},
      {"one missing is asked for",
       "/e/codex",
       "",
       {{"CODEX_HOME", "/s/codex"}, {"CLAUDE_CONFIG_DIR", "/s/claude"}},
       true,
       {"/e/codex", "/s/claude"}},
      {"the shell names neither", "", "", {{"PATH", "/bin"}}, true, {"", ""}},
      {"relative values count for nothing",
       "rel/codex",
       "",
       {{"CODEX_HOME", "/s/codex"}, {"CLAUDE_CONFIG_DIR", "claude"}},
       true,
       {"", ""}},
  };
  for (const auto& c : cases) {
    Machine m;
    m.codexHome = c.codexHome;
    m.claudeConfigDir = c.claudeConfigDir;
    int asked = 0;
    const core::AgentDirs got = agentDirsFor(m, [&] {
      ++asked;
      return c.exported;
    });
    EXPECT_EQ(asked, c.asked ? 1 : 0) << c.name;
    EXPECT_EQ(got.CodexHome, c.want.CodexHome) << c.name;
    EXPECT_EQ(got.ClaudeConfigDir, c.want.ClaudeConfigDir) << c.name;
  }
}

// The platform layer writes where the agents read: the folders the user's
// login shell exports, and the defaults when there is no shell to ask.
TEST_F(LoginShell, ThePlatformLayersPathsFollowTheUsersShell) {
  seedDebianHome();
  writeFile(home_ / ".bashrc",
            readFile(home_ / ".bashrc") + "export CODEX_HOME=~/c\nexport CLAUDE_CONFIG_DIR=~/k\n");
  for (const std::string shell : {"/bin/bash", ""}) {
    auto m = std::make_shared<Machine>();
    m->home = home_.string();
    m->shell = shell;
    Platform platform(m);
    const bool named = !shell.empty();
    EXPECT_EQ(platform.paths().CodexConfig(),
              home_.string() + (named ? "/c/config.toml" : "/.codex/config.toml"));
    EXPECT_EQ(platform.paths().ClaudeSettings(),
              home_.string() + (named ? "/k/settings.json" : "/.claude/settings.json"));
    EXPECT_EQ(platform.claudeCredFile(),
              home_.string() + (named ? "/k/.credentials.json" : "/.claude/.credentials.json"));
  }
}

}  // namespace
}  // namespace qv::runtime
