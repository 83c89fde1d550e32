/*
 * Checks the building blocks of the platform table on their own: which service origins are
 * accepted, which writes pass the guard, when the desktop check is asked and how a restore goes on
 * after a failing step. Only the table test builds a real table, from this machine's facts. The
 * others bind recording lambdas, so they can assert both the result and which calls took place.
 * The restore rows share one recorder that turns each step into a log entry and, on request, a
 * failure.
 */
#include "runtime/app/desktop_env.h"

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
      // What a browser forgives in a URL but an origin compared byte for
      // byte must not hold.
      {"http://relay.te\tst", nullptr},
      {"http://relay.test\\", nullptr},
      {"http:\\\\relay.test", nullptr},
      {"http://@relay.test", nullptr},
      {" http://relay.test", nullptr},
      {"http://rel%61y.test", nullptr},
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
  // The expected origin is computed from the same build settings, so the test holds with and
  // without a test origin. DesktopEnv has already succeeded with these arguments, so the result
  // can be dereferenced below without a check.
  auto want = chooseServiceOrigin(build::testOrigin(), build::kServiceOrigin);
  EXPECT_EQ(env->Origin, *want);
  EXPECT_EQ(env->Web, env->Origin);
  EXPECT_NE(env->HTTP, nullptr);
  EXPECT_FALSE(env->OSLabel.empty());
  EXPECT_EQ(env->GOOS, "linux");
}

// Other words than the agents' are refused at the dispatcher (dispatcher_test's
// table); the write itself checks the origin.
TEST(GuardedWrite, OnlyTheTablesOrigin) {
  std::vector<std::string> written;
  WriteFn write = [&](core::Agent agent, const std::string& origin, const std::string&) {
    written.push_back(std::string(core::agentId(agent)) + "@" + origin);
    return ok();
  };
  const std::string origin = "https://relay.test";
  struct Case {
    core::Agent agent;
    const char* origin;
    bool allowed;
  } cases[] = {
      {core::Agent::Claude, "https://relay.test", true},
      {core::Agent::Codex, "https://relay.test", true},
      {core::Agent::Claude, "https://relay.test/", false},
      {core::Agent::Codex, "https://other.test", false},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the size below counts this row's calls alone: 1 when the write was
    // forwarded, 0 when the guard refused before calling it.
    written.clear();
    auto st = guardedWrite(write, origin, c.agent, c.origin, "k");
    EXPECT_EQ(st.has_value(), c.allowed) << core::agentId(c.agent) << " " << c.origin;
    EXPECT_EQ(written.size(), c.allowed ? 1u : 0u);
    if (!c.allowed) {
      EXPECT_EQ(st.error().message(), "connection rejected");
    }
  }
}

TEST(EditedTest, DesktopCheckOnlyWhenFilesAreUnchanged) {
  int desktopAsked = 0;
  // Makes a desktop check that answers v and counts how often it is asked.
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
  // nullptr becomes an empty std::function, which must be tested before the call because calling
  // it would throw.
  EXPECT_FALSE(editedTest([] { return false; }, nullptr));
}

// Each step logs its name; failing ones fail with their own name.
struct Sequence {
  std::vector<std::string> log;
  // Names of the steps that fail, parted by spaces and matched as substrings: "files gui" fails
  // both. No step's name may therefore be contained in another's.
  std::string failing;
  // What engineRestore returns when it succeeds; restoreSequence must hand it on unchanged.
  bool usedBackup = true;
  // The returned steps capture this, so the Sequence must outlive them.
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
          // The "!" shows in the log that force reached this step.
          log.push_back(force ? "files!" : "files");
          if (failing.find("files") != std::string::npos) return fail("files");
          return usedBackup;
        },
        .removePersistentToolPath = step("path"),
        .restoreDesktopGUI = step("gui"),
        .restoreClaudeOnboarding = step("onboarding"),
        .restoreClaudeLogins = step("logins"),
    };
  }
};

// A failure of "files" skips "path" but is held back while the later steps run. A failure of
// "gui", "onboarding" or "logins" returns at once, so in "files gui" the last two steps never run
// and the error is "gui", not "files".
TEST(RestoreSequence, StepsAndWhichFailureWins) {
  struct Case {
    std::string failing;
    std::vector<std::string> ran;
    std::string error;  // empty: success with the backup flag
  } cases[] = {
      {"", {"backups", "files", "path", "gui", "onboarding", "logins"}, ""},
      {"backups", {"backups"}, "backups"},
      {"files", {"backups", "files", "gui", "onboarding", "logins"}, "files"},
      {"path", {"backups", "files", "path", "gui", "onboarding", "logins"}, "path"},
      {"files gui", {"backups", "files", "gui"}, "gui"},
      {"path onboarding", {"backups", "files", "path", "gui", "onboarding"}, "onboarding"},
      {"files logins", {"backups", "files", "gui", "onboarding", "logins"}, "logins"},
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
  // A false flag is still a success, so the result must hold a value and that value must be false.
  // Index 1 is the files step, since "backups" is logged first.
  Sequence forced;
  forced.usedBackup = false;
  auto r = restoreSequence(forced.steps(), true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(forced.log[1], "files!");
}

}  // namespace
}  // namespace qv::runtime
