#include "runtime/platform/launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/platform/machine.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/workdir.h"
#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    bin_ = root_ / "bin";
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    fs::create_directories(bin_);
    env_.set("RELAY_HOME", home_.string());
    env_.set("HOME", home_.string());
    env_.set("TMPDIR", tmp_.string());
    env_.set("QUORVANTIX_NO_OPEN", "1");
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin_.string() + ":" + (path ? path : ""));
  }

  // The platform layer on the machine the test's environment describes now.
  static Platform platform() { return Platform(std::make_shared<const Machine>(readMachine())); }

  // A stand-in agent that records where it runs, its PATH and the Codex key.
  void standIn(const std::string& agent) {
    fs::path p = bin_ / agent;
    std::ofstream(p)
        << "#!/bin/sh\n{ pwd; echo \"$PATH\"; echo \"key=${QUORVANTIX_CODEX_KEY:-}\"; } > \""
        << (root_ / (agent + ".out")).string() << "\"\n";
    fs::permissions(p, fs::perms(0755));
  }

  ::qv::testing::TempDir dir_{"qv-launch-test"};
  fs::path root_ = dir_.path();
  fs::path home_, tmp_, bin_;
  ::qv::testing::ScopedEnv env_;
};

TEST_F(Launch, HookLogsTheScriptWhichRunsInTheWorkFolderAndDeletesItself) {
  fs::path work = home_ / "it's my proj";
  fs::create_directories(work);
  const Platform platform = this->platform();
  ASSERT_TRUE(platform.workFolders().setWorkDir(work.string()));
  fs::create_directories(home_ / ".quorvantix");
  std::ofstream(home_ / ".quorvantix" / "codex.env") << "export QUORVANTIX_CODEX_KEY='sk-one'\n";

  for (std::string agent : {"claude", "codex"}) {
    standIn(agent);
    ASSERT_TRUE(platform.launch(core::parseAgent(agent).value(), "ignored"));
    std::string log = ::qv::testing::readFile(tmp_ / "quorvantix-opened.log");
    std::string script = log.substr(0, log.size() - 1);
    if (auto nl = script.rfind('\n'); nl != std::string::npos) script = script.substr(nl + 1);
    ASSERT_TRUE(fs::exists(script)) << agent;
    EXPECT_EQ(fs::path(script).filename(), agent + ".command");
    EXPECT_EQ(fs::status(script).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(fs::path(script).parent_path()).permissions(), fs::perms(0700));
    EXPECT_TRUE(
        fs::path(script).parent_path().filename().string().starts_with("quorvantix-launch-"));
    const std::string text = ::qv::testing::readFile(script);
    EXPECT_NE(text.find("cd '" + home_.string() + "/it'\\''s my proj' || cd \"$HOME\"\n"),
              std::string::npos);
    EXPECT_EQ(text.find("codex.env") != std::string::npos, agent == "codex");

    ASSERT_EQ(std::system(("sh '" + script + "'").c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::path(script).parent_path())) << agent;
    std::istringstream out(::qv::testing::readFile(root_ / (agent + ".out")));
    std::string pwd, path, key;
    std::getline(out, pwd);
    std::getline(out, path);
    std::getline(out, key);
    EXPECT_EQ(pwd, work.string());
    EXPECT_TRUE(path.starts_with(home_.string() + "/.quorvantix/tools")) << path;
    EXPECT_EQ(key, agent == "codex" ? "key=sk-one" : "key=");
  }
}

TEST_F(Launch, WithoutTerminalFailsClearly) {
  ::unsetenv("QUORVANTIX_NO_OPEN");
  ::setenv("PATH", bin_.c_str(), 1);  // no x-terminal-emulator here
  ::unsetenv("TERMINAL");
  auto r = platform().launch(core::Agent::Claude, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("终端"), std::string::npos);
}

}  // namespace
}  // namespace qv::runtime
