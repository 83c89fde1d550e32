#include "runtime/connection/claude_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

class ClaudeJSONTest : public ::testing::Test {
 protected:
  std::string state() const { return core::Paths{home_}.ClaudeState(); }
  std::string backup() const { return claudeOnboardingBackupPath(home_); }
  void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::optional<std::string> get(const std::string& path) const {
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ::qv::testing::TempDir dir_{"qv-claudejson"};
  std::string home_ = dir_.path();
};

// One connection followed by a restore, from each starting state.
TEST_F(ClaudeJSONTest, ConnectAndRestoreTable) {
  struct Case {
    std::string name;
    std::optional<std::string> before;         // ~/.claude.json, none: absent
    std::optional<std::string> afterConnect;   // none: absent
    std::optional<std::string> backupWritten;  // none: no backup
    std::optional<std::string> afterRestore;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "{\n  \"hasCompletedOnboarding\": true\n}\n",
       R"({"fileExisted":false,"hadKey":false})", std::nullopt},
      {"flag false", R"({"hasCompletedOnboarding":false,"b":1})",
       "{\n  \"b\": 1,\n  \"hasCompletedOnboarding\": true\n}\n",
       R"({"fileExisted":true,"hadKey":true,"oldValue":false})",
       "{\n  \"b\": 1,\n  \"hasCompletedOnboarding\": false\n}\n"},
      {"flag null", R"({"hasCompletedOnboarding":null})",
       "{\n  \"hasCompletedOnboarding\": true\n}\n", R"({"fileExisted":true,"hadKey":true})",
       "{\n  \"hasCompletedOnboarding\": null\n}\n"},
      {"flag a text", R"({"hasCompletedOnboarding":"yes <ok>"})",
       "{\n  \"hasCompletedOnboarding\": true\n}\n",
       R"({"fileExisted":true,"hadKey":true,"oldValue":"yes <ok>"})",
       "{\n  \"hasCompletedOnboarding\": \"yes \\u003cok\\u003e\"\n}\n"},
      {"flag true", R"({"hasCompletedOnboarding":true, "z":0})",
       R"({"hasCompletedOnboarding":true, "z":0})", std::nullopt,
       R"({"hasCompletedOnboarding":true, "z":0})"},
      {"literal null", "null", "null", std::nullopt, "null"},
      {"blank file", "  \n", "{\n  \"hasCompletedOnboarding\": true\n}\n",
       R"({"fileExisted":true,"hadKey":false})", "{}\n"},
      // Numbers keep their literal text and keys are sorted at every level.
      {"user data kept", R"({"z":123456789012345678901234567890,"a":{"y":1.50,"x":1e3},"h":"a&b"})",
       "{\n  \"a\": {\n    \"x\": 1e3,\n    \"y\": 1.50\n  },\n  \"h\": \"a\\u0026b\",\n"
       "  \"hasCompletedOnboarding\": true,\n  \"z\": 123456789012345678901234567890\n}\n",
       R"({"fileExisted":true,"hadKey":false})",
       "{\n  \"a\": {\n    \"x\": 1e3,\n    \"y\": 1.50\n  },\n  \"h\": \"a\\u0026b\",\n"
       "  \"z\": 123456789012345678901234567890\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state());
    fs::remove(backup());
    if (c.before) put(state(), *c.before);

    ASSERT_TRUE(ensureClaudeOnboarding({home_}));
    EXPECT_EQ(get(state()), c.afterConnect);
    EXPECT_EQ(get(backup()), c.backupWritten);
    if (c.afterConnect && c.afterConnect != c.before) {
      struct stat st {};
      ASSERT_EQ(stat(state().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    ASSERT_TRUE(restoreClaudeOnboarding({home_}));
    EXPECT_EQ(get(state()), c.afterRestore);
    EXPECT_FALSE(fs::exists(backup()));
  }
}

TEST_F(ClaudeJSONTest, LaterKeysSurviveRestoreAndFirstBackupIsKept) {
  ASSERT_TRUE(ensureClaudeOnboarding({home_}));
  const auto firstBackup = get(backup());
  // Another writer adds its key; the user turns the flag off; we connect again.
  ASSERT_TRUE(updateClaudeJSON({home_}, [](core::jsonObject& top, const ClaudeJSONRead&) {
    core::jsonObject servers;
    servers.set("x", core::jsonObject());
    top.set("mcpServers", std::move(servers));
    top.set("hasCompletedOnboarding", false);
    return Result<bool>(true);
  }));
  ASSERT_TRUE(ensureClaudeOnboarding({home_}));
  EXPECT_EQ(get(backup()), firstBackup);
  ASSERT_TRUE(restoreClaudeOnboarding({home_}));
  EXPECT_EQ(get(state()), "{\n  \"mcpServers\": {\n    \"x\": {}\n  }\n}\n");
}

TEST_F(ClaudeJSONTest, FailuresLeaveFilesAlone) {
  // A state file that is not an object is never rewritten.
  for (const std::string bad : {"[1,2]", "{\"a\":", "7"}) {
    put(state(), bad);
    EXPECT_FALSE(ensureClaudeOnboarding({home_})) << bad;
    EXPECT_EQ(get(state()), bad);
    EXPECT_FALSE(fs::exists(backup()));
  }

  // Without a backup record the flag is not changed.
  put(state(), R"({"hasCompletedOnboarding":false})");
  put(home_ + "/.quorvantix", "a file where the folder should be");
  auto r = ensureClaudeOnboarding({home_});
  EXPECT_FALSE(r);
  EXPECT_EQ(get(state()), R"({"hasCompletedOnboarding":false})");
  fs::remove(home_ + "/.quorvantix");

  // A backup that is not JSON is dropped by the restore, which succeeds and
  // leaves the state file as it is.
  put(backup(), "{not json");
  put(state(), R"({"hasCompletedOnboarding":true})");
  ASSERT_TRUE(restoreClaudeOnboarding({home_}));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(get(state()), R"({"hasCompletedOnboarding":true})");

  // A restore with no backup does nothing.
  ASSERT_TRUE(restoreClaudeOnboarding({home_}));
  EXPECT_EQ(get(state()), R"({"hasCompletedOnboarding":true})");
}

// The key of a Console login, set aside while connected and put back at
// restore, from each starting state and with what the user did meanwhile.
TEST_F(ClaudeJSONTest, ConsoleKeySetAsideAndPutBackTable) {
  const std::string key = R"("sk-ant-api03-console")";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // ~/.claude.json, none: absent
    std::optional<std::string> connected;
    std::function<void()> meanwhile;  // what the user does while connected
    std::optional<std::string> restored;
  };
  const Case cases[] = {
      {"console login", R"({"primaryApiKey":)" + key + R"(,"theme":"dark"})",
       "{\n  \"theme\": \"dark\"\n}\n", [] {},
       "{\n  \"primaryApiKey\": " + key + ",\n  \"theme\": \"dark\"\n}\n"},
      // A new login made while connected is the one the user wants.
      {"logged in again", R"({"primaryApiKey":)" + key + "}", "{}\n",
       [&] { put(state(), R"({"primaryApiKey":"sk-ant-api03-newer"})"); },
       R"({"primaryApiKey":"sk-ant-api03-newer"})"},
      // A state file the user removed gets the key back in a file of its own.
      {"state file removed", R"({"primaryApiKey":)" + key + "}", "{}\n",
       [&] { fs::remove(state()); }, "{\n  \"primaryApiKey\": " + key + "\n}\n"},
      {"no console login", R"({"theme":"dark"})", R"({"theme":"dark"})", [] {},
       R"({"theme":"dark"})"},
      {"no state file", std::nullopt, std::nullopt, [] {}, std::nullopt},
      // Claude Code cannot read a key out of a file that does not parse.
      {"state file that does not parse", R"({"primaryApiKey":)", R"({"primaryApiKey":)", [] {},
       R"({"primaryApiKey":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (c.before) put(state(), *c.before);
    ASSERT_TRUE(setAsideClaudeConsoleKey({home_}));
    EXPECT_EQ(get(state()), c.connected);
    const bool kept = c.before && c.connected != c.before;
    EXPECT_EQ(claudeConsoleKeySetAside(home_), kept);
    if (kept) {
      EXPECT_EQ(get(claudeConsoleKeyRecordPath(home_)), "{\"value\":" + key + "}\n");
      EXPECT_EQ(fs::status(claudeConsoleKeyRecordPath(home_)).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    c.meanwhile();
    ASSERT_TRUE(putBackClaudeConsoleKey({home_}));
    EXPECT_EQ(get(state()), c.restored);
    EXPECT_FALSE(claudeConsoleKeySetAside(home_));
  }

  // A state file that no longer parses at restore keeps the record for the
  // next restore.
  put(state(), R"({"primaryApiKey":)" + key + "}");
  ASSERT_TRUE(setAsideClaudeConsoleKey({home_}));
  put(state(), "{broken");
  EXPECT_FALSE(putBackClaudeConsoleKey({home_}));
  EXPECT_TRUE(claudeConsoleKeySetAside(home_));
  EXPECT_EQ(get(state()), "{broken");
}

// The onboarding flag and the Console key go where Claude Code keeps its
// state for the folder settings; a file of that name in the other place is
// not Claude Code's and stays as it is.
TEST_F(ClaudeJSONTest, StateFileFollowsClaudeConfigDir) {
  const struct {
    std::string name;
    bool named;         // CLAUDE_CONFIG_DIR names <home>/conf/claude
    std::string state;  // below the home
    std::string decoy;  // below the home
  } cases[] = {
      {"neither", false, ".claude.json", "conf/claude/.claude.json"},
      {"CLAUDE_CONFIG_DIR", true, "conf/claude/.claude.json", ".claude.json"},
      // Claude Code reads the older name first while it is there.
      {"older name", true, "conf/claude/.config.json", "conf/claude/.claude.json"},
  };
  const std::string user = R"({"primaryApiKey":"sk-ant-api03-console","theme":"dark"})";
  const std::string decoy = R"({"primaryApiKey":"sk-ant-api03-other"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    const core::Paths paths{home_, std::make_shared<const core::AgentFolders>(core::AgentDirs{
                                       "", c.named ? home_ + "/conf/claude" : std::string()})};
    put(home_ + "/" + c.state, user);
    put(home_ + "/" + c.decoy, decoy);
    ASSERT_EQ(paths.ClaudeState(), home_ + "/" + c.state);

    ASSERT_TRUE(setAsideClaudeConsoleKey(paths));
    ASSERT_TRUE(ensureClaudeOnboarding(paths));
    EXPECT_EQ(get(home_ + "/" + c.state),
              "{\n  \"hasCompletedOnboarding\": true,\n  \"theme\": \"dark\"\n}\n");
    EXPECT_EQ(get(home_ + "/" + c.decoy), decoy);

    ASSERT_TRUE(restoreClaudeOnboarding(paths));
    ASSERT_TRUE(putBackClaudeConsoleKey(paths));
    EXPECT_EQ(get(home_ + "/" + c.state),
              "{\n  \"primaryApiKey\": \"sk-ant-api03-console\",\n  \"theme\": \"dark\"\n}\n");
    EXPECT_EQ(get(home_ + "/" + c.decoy), decoy);
  }
}

TEST_F(ClaudeJSONTest, SymlinkedStateFileStaysALink) {
  const std::string target = home_ + "/dotfiles/claude.json";
  put(target, R"({"k":1})");
  fs::create_symlink(target, state());
  ASSERT_TRUE(ensureClaudeOnboarding({home_}));
  EXPECT_TRUE(fs::is_symlink(state()));
  EXPECT_EQ(get(target), "{\n  \"hasCompletedOnboarding\": true,\n  \"k\": 1\n}\n");
}

TEST_F(ClaudeJSONTest, ConcurrentWritersLoseNothing) {
  // One home's paths, as the engine hands them to all its writers: they
  // share its file locks.
  const core::Paths paths{home_};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&paths, i] {
      for (int j = 0; j < 10; ++j) {
        std::string key = "k" + std::to_string(i) + "_" + std::to_string(j);
        auto r = updateClaudeJSON(paths, [&](core::jsonObject& top, const ClaudeJSONRead&) {
          top.set(key, true);
          return Result<bool>(true);
        });
        ASSERT_TRUE(r) << r.error().message();
      }
    });
  }
  threads.emplace_back([&paths] { ASSERT_TRUE(ensureClaudeOnboarding(paths)); });
  for (auto& t : threads) t.join();
  auto text = get(state());
  ASSERT_TRUE(text);
  auto parsed = core::parseJSON(*text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->object().len(), 81u);
}

}  // namespace
}  // namespace qv::runtime
