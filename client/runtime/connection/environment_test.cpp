#include "runtime/connection/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/test_settings.h"
#include "runtime/platform/env.h"
#include "runtime/platform/machine.h"
#include "testing/engine_harness.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::runtime {
namespace {

TEST(ServiceOrigin, TestBuildOriginRules) {
  struct Case {
    const char* given;
    const char* origin;  // nullptr: "invalid test build origin"
  } cases[] = {
      {"", "https://relay.built-in.example"},
      {"http://127.0.0.1:47380", "http://127.0.0.1:47380"},
      {"http://127.0.0.1:47380/", "http://127.0.0.1:47380"},
      {"https://relay.test", "https://relay.test"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://127.0.0.1:47380//", nullptr},
      {"http://127.0.0.1:47380/api", nullptr},
      {"ftp://relay.test", nullptr},
      {"relay.test", nullptr},
      {"http://", nullptr},
      {"http://:8080", nullptr},
      {"http://user:pw@relay.test", nullptr},
      {"http://relay.test?x=1", nullptr},
      {"http://relay.test/?", nullptr},
      {"http://relay.test#frag", nullptr},
      {"http://relay.test:80a", nullptr},
      {"http://relay test", nullptr},
  };
  for (const auto& c : cases) {
    auto got = chooseServiceOrigin(c.given, "https://relay.built-in.example");
    if (c.origin == nullptr) {
      ASSERT_FALSE(got) << c.given;
      EXPECT_EQ(got.error().message(), "invalid test build origin");
    } else {
      ASSERT_TRUE(got) << c.given;
      EXPECT_EQ(*got, c.origin) << c.given;
    }
  }
}

TEST(DesktopEnvTable, UsesTheBuildOrigin) {
  auto env = DesktopEnv(std::make_shared<const Machine>(readMachine()));
  ASSERT_TRUE(env) << env.error().message();
  auto want = chooseServiceOrigin(build::testOrigin(), build::kServiceOrigin);
  EXPECT_EQ(env->Origin, *want);
  EXPECT_EQ(env->Web, env->Origin);
  EXPECT_NE(env->HTTP, nullptr);
  EXPECT_FALSE(env->OSLabel.empty());
  EXPECT_EQ(env->GOOS, "linux");
}

// The installer takes agents as a type, so the table parses the runtime's
// words: a word it does not know gets the answer the installer has always
// given it, before anything looks at the machine.
TEST(DesktopEnvTable, UnknownAgentWordsAtTheInstallerBinding) {
  qv::testing::TempDir home;
  Machine machine = readMachine();
  machine.home = home.path();
  auto env = DesktopEnv(std::make_shared<const Machine>(machine));
  ASSERT_TRUE(env) << env.error().message();
  auto message = [](const Status& s) { return s ? std::string("ok") : s.error().message(); };
  for (const char* word : {"gemini", "", "Claude", " codex"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(env->FindCLI(word));
    EXPECT_FALSE(env->GUIRunning(word));
    EXPECT_EQ(env->InstallDiagnostics(word), "");
    EXPECT_EQ(message(env->InstallDesktop(std::stop_token{}, word, "cli", {})),
              "unsupported application");
    EXPECT_EQ(message(env->InstallCLI(word)), "无效的助手");
    EXPECT_EQ(message(env->Launch(word, "sk")), "助手启动检查失败");
    EXPECT_EQ(message(env->LaunchGUI(word, "sk", env->Origin)), "请先安装桌面版");
    EXPECT_EQ(message(env->WriteGUICatalog(word, env->Origin, "sk", nullptr)), "请先接上这个助手");
  }
}

TEST(GuardedWrite, OnlyTheTwoAgentsAndTheTablesOrigin) {
  std::vector<std::string> written;
  WriteFn write = [&](const std::string& agent, const std::string& origin, const std::string&) {
    written.push_back(agent + "@" + origin);
    return ok();
  };
  const std::string origin = "https://relay.test";
  struct Case {
    const char* agent;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"claude", "https://relay.test", true},   {"codex", "https://relay.test", true},
      {"claude", "https://relay.test/", false}, {"codex", "https://other.test", false},
      {"gemini", "https://relay.test", false},  {"", "https://relay.test", false},
  };
  for (const auto& c : cases) {
    written.clear();
    auto st = guardedWrite(write, origin, c.agent, c.origin, "k");
    EXPECT_EQ(st.has_value(), c.allowed) << c.agent << " " << c.origin;
    EXPECT_EQ(written.size(), c.allowed ? 1u : 0u);
    if (!c.allowed) {
      EXPECT_EQ(st.error().message(), "connection rejected");
    }
  }
}

TEST(EditedTest, DesktopCheckOnlyWhenFilesAreUnchanged) {
  int desktopAsked = 0;
  auto desktop = [&](bool v) {
    return [&desktopAsked, v] {
      ++desktopAsked;
      return v;
    };
  };
  EXPECT_TRUE(editedTest([] { return true; }, desktop(false)));
  EXPECT_EQ(desktopAsked, 0);
  EXPECT_TRUE(editedTest([] { return false; }, desktop(true)));
  EXPECT_FALSE(editedTest([] { return false; }, desktop(false)));
  EXPECT_FALSE(editedTest([] { return false; }, nullptr));
}

// Each step logs its name; failing ones fail with their own name.
struct Sequence {
  std::vector<std::string> log;
  std::string failing;
  bool usedBackup = true;
  RestoreSteps steps() {
    auto step = [this](const char* name) {
      return [this, name]() -> Status {
        log.push_back(name);
        if (failing.find(name) != std::string::npos) return fail(name);
        return ok();
      };
    };
    return RestoreSteps{
        .readGUIBackups = step("backups"),
        .engineRestore = [this](bool force) -> Result<bool> {
          log.push_back(force ? "files!" : "files");
          if (failing.find("files") != std::string::npos) return fail("files");
          return usedBackup;
        },
        .removePersistentToolPath = step("path"),
        .restoreDesktopGUI = step("gui"),
        .restoreClaudeOnboarding = step("onboarding"),
    };
  }
};

TEST(RestoreSequence, StepsAndWhichFailureWins) {
  struct Case {
    std::string failing;
    std::vector<std::string> ran;
    std::string error;  // empty: success with the backup flag
  } cases[] = {
      {"", {"backups", "files", "path", "gui", "onboarding"}, ""},
      {"backups", {"backups"}, "backups"},
      {"files", {"backups", "files", "gui", "onboarding"}, "files"},
      {"path", {"backups", "files", "path", "gui", "onboarding"}, "path"},
      {"files gui", {"backups", "files", "gui"}, "gui"},
      {"path onboarding", {"backups", "files", "path", "gui", "onboarding"}, "onboarding"},
  };
  for (const auto& c : cases) {
    Sequence s;
    s.failing = c.failing;
    auto r = restoreSequence(s.steps(), false);
    EXPECT_EQ(s.log, c.ran) << c.failing;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.failing;
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r) << c.failing;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  Sequence forced;
  forced.usedBackup = false;
  auto r = restoreSequence(forced.steps(), true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(forced.log[1], "files!");
}

}  // namespace
}  // namespace qv::runtime
