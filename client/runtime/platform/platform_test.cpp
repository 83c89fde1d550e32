#include "runtime/platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "runtime/app/desktop_env.h"
#include "runtime/platform/env.h"
#include "runtime/platform/mac_tools.h"
#include "runtime/platform/machine.h"

extern char** environ;

#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

using ::qv::testing::ScopedEnv;

// The platform layer on a machine whose home (and PATH) are the test's own.
Platform platformOn(std::string home, std::string path = {}) {
  Machine m;
  m.home = std::move(home);
  m.path = std::move(path);
  return Platform(std::make_shared<const Machine>(std::move(m)));
}

// A scratch folder that writes a case's files into itself.
class ScratchHome : public ::qv::testing::TempDir {
 public:
  ScratchHome() : TempDir("qv-home") {}
  void write(const std::string& rel, const std::string& text) const {
    ::qv::testing::writeFile(fs::path(path()) / rel, text);
  }
};

TEST(ConfiguredSecret, ReadsTheAgentsOwnFiles) {
  const std::string origin = "https://relay.test";
  struct Case {
    const char* name;
    const char* agent;
    std::map<std::string, std::string> files;
    const char* key;  // nullptr: not configured
  } cases[] = {
      {"claude token",
       "claude",
       {{".claude/settings.json",
         R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.test","ANTHROPIC_AUTH_TOKEN":"sk-1"}})"}},
       "sk-1"},
      {"claude base with one slash",
       "claude",
       {{".claude/settings.json",
         R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.test/","ANTHROPIC_AUTH_TOKEN":"sk-1"}})"}},
       "sk-1"},
      {"claude base with two slashes",
       "claude",
       {{".claude/settings.json",
         R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.test//","ANTHROPIC_AUTH_TOKEN":"sk-1"}})"}},
       nullptr},
      {"claude empty token falls back to api key",
       "claude",
       {{".claude/settings.json",
         R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.test","ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_API_KEY":"sk-api"}})"}},
       "sk-api"},
      {"claude token not text",
       "claude",
       {{".claude/settings.json",
         R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.test","ANTHROPIC_AUTH_TOKEN":5,"ANTHROPIC_API_KEY":"sk-api"}})"}},
       "sk-api"},
      {"claude other origin",
       "claude",
       {{".claude/settings.json",
         R"({"env":{"ANTHROPIC_BASE_URL":"https://other.test","ANTHROPIC_AUTH_TOKEN":"sk-1"}})"}},
       nullptr},
      {"claude env not an object", "claude", {{".claude/settings.json", R"({"env":[]})"}}, nullptr},
      {"claude broken json", "claude", {{".claude/settings.json", R"({"env":)"}}, nullptr},
      {"claude no file", "claude", {}, nullptr},
      {"codex",
       "codex",
       {{".codex/config.toml",
         "# quorvantix-provider-start\nbase_url = \"https://relay.test/v1\"\n"},
        {".quorvantix/codex.env", "# k\nexport QUORVANTIX_CODEX_KEY='sk-c' # tail\n"}},
       "sk-c"},
      {"codex without codex.env",
       "codex",
       {{".codex/config.toml",
         "# quorvantix-provider-start\nbase_url = \"https://relay.test/v1\"\n"}},
       nullptr},
      {"codex without marker",
       "codex",
       {{".codex/config.toml", "base_url = \"https://relay.test/v1\"\n"},
        {".quorvantix/codex.env", "export QUORVANTIX_CODEX_KEY='sk-c'\n"}},
       nullptr},
      {"codex unclosed quote then a good line",
       "codex",
       {{".codex/config.toml", "# quorvantix-provider-start\nhttps://relay.test/v1\n"},
        {".quorvantix/codex.env",
         "export QUORVANTIX_CODEX_KEY='broken\nexport QUORVANTIX_CODEX_KEY='sk-2'\n"}},
       "sk-2"},
      {"codex empty key",
       "codex",
       {{".codex/config.toml", "# quorvantix-provider-start\nhttps://relay.test/v1\n"},
        {".quorvantix/codex.env", "export QUORVANTIX_CODEX_KEY=''\n"}},
       nullptr},
  };
  for (const auto& c : cases) {
    ScratchHome home;
    const Platform platform = platformOn(home.path());
    for (const auto& [rel, text] : c.files) home.write(rel, text);
    auto [key, found] = platform.configuredSecret(core::parseAgent(c.agent).value(), origin);
    EXPECT_EQ(found, c.key != nullptr) << c.name;
    EXPECT_EQ(key, c.key ? c.key : "") << c.name;
  }
}

TEST(ChildEnvironment, PathAndEnvironmentEntries) {
  const std::string tail = "/opt/homebrew/bin:/usr/local/bin:/h/.npm-global/bin:/h/.codex/bin";
  struct Case {
    std::string home;
    std::string path;
    std::string want;
  } cases[] = {
      {"/h", "/usr/bin::/bin", "/h/.quorvantix/tools/bin:/usr/bin::/bin:/h/.local/bin:" + tail},
      {"/h", "/h/.quorvantix/tools/bin:/usr/local/bin:/usr/bin",
       "/h/.quorvantix/tools/bin:/h/.quorvantix/tools/bin:/usr/local/bin:/usr/bin:/h/.local/bin:/"
       "opt/homebrew/bin:"
       "/h/.npm-global/bin:/h/.codex/bin"},
      {"/h", "", "/h/.quorvantix/tools/bin:/h/.local/bin:" + tail},
      {"/h//", "/bin", "/h/.quorvantix/tools/bin:/bin:/h/.local/bin:" + tail},
      {"", "/bin", "/bin:/opt/homebrew/bin:/usr/local/bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platformOn(c.home, c.path).augmentedPath(), c.want) << c.home << " " << c.path;
  }

  // The child's other entries are the engine's own environment.
  ScopedEnv env;
  const Platform platform = platformOn("/h", "/usr/bin");
  env.set("PATH", "/usr/bin");
  env.set("Path", "x");
  env.set("path", "kept");
  env.set("PSModulePath", "y");
  auto entries = platform.cmdEnv({"A=1", "PATH=extra"});
  auto count = [&](const std::string& prefix) {
    return std::count_if(entries.begin(), entries.end(),
                         [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_EQ(count("Path="), 0);
  EXPECT_EQ(count("PSModulePath="), 0);
  EXPECT_EQ(count("path=kept"), 1);
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[entries.size() - 3], "PATH=" + platform.augmentedPath());
  EXPECT_EQ(entries[entries.size() - 2], "A=1");
  EXPECT_EQ(entries.back(), "PATH=extra");

  // With no home at all no relative folder is searched.
  EXPECT_EQ(platformOn("", "/usr/bin").cliDirs(),
            (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
}

// The machine is read from the environment: RELAY_HOME wins over HOME, the
// client folder still follows HOME, and the test hook takes exactly "1".
TEST(ReadMachine, FromTheEnvironment) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("RELAY_HOME", " /r ");
  env.set("XDG_CONFIG_HOME", "/x");
  env.set("USERPROFILE", "C:\\Users\\u");
  env.set("PATH", "/a::/b");
  env.set("SHELL", "/bin/fish");
  env.set("TERMINAL", "kitty");
  env.set("TMPDIR", "/t//");
  env.set("QUORVANTIX_NO_OPEN", "1");
  Machine m = readMachine();
  EXPECT_EQ(m.home, " /r ");
  EXPECT_EQ(m.userHome, "/home/u");
  EXPECT_EQ(m.xdgConfigHome, "/x");
  EXPECT_EQ(m.userProfile, "C:\\Users\\u");
  EXPECT_EQ(m.path, "/a::/b");
  EXPECT_EQ(m.shell, "/bin/fish");
  EXPECT_EQ(m.terminal, "kitty");
  EXPECT_EQ(m.tempFolder, "/t");
  EXPECT_TRUE(m.noOpen);
  EXPECT_EQ(Platform(std::make_shared<const Machine>(m)).homeDir(), " /r ");

  for (const char* value : {"0", "true", " 1", ""}) {
    env.set("QUORVANTIX_NO_OPEN", value);
    EXPECT_FALSE(readMachine().noOpen) << value;
  }
  env.set("RELAY_HOME", "");
  EXPECT_EQ(readMachine().home, "/home/u");
  env.set("RELAY_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  env.set("PATH", std::nullopt);
  env.set("TMPDIR", std::nullopt);
  m = readMachine();
  EXPECT_EQ(m.home, "");
  EXPECT_EQ(m.path, "");
  EXPECT_EQ(m.tempFolder, "/tmp");
  EXPECT_EQ(m.toolFolder(), "");

  // A layer built on a value sees that value, whatever the environment says
  // afterwards.
  Machine mine;
  mine.home = "/installed/";
  const Platform installed(std::make_shared<const Machine>(mine));
  env.set("RELAY_HOME", "/elsewhere");
  EXPECT_EQ(installed.homeDir(), "/installed/");
  EXPECT_EQ(installed.machine().toolFolder(), "/installed/.quorvantix/tools");
}

// A keychain that holds a number of copies of the item and can fail.
class FakeKeychain : public MacTools {
 public:
  int copies = 0;
  int failWith = 0;  // exit status of every call when not 0
  std::vector<std::string> calls;
  int security(const std::vector<std::string>& args) override {
    calls.push_back(args.at(0));
    if (failWith != 0) return failWith;
    if (args.at(0) == "find-generic-password") return copies > 0 ? 0 : kSecurityItemNotFound;
    if (args.at(0) == "delete-generic-password") {
      if (copies == 0) return kSecurityItemNotFound;
      --copies;
      return 0;
    }
    return 1;
  }
  Result<std::string> scutil(const std::vector<std::string>&) override { return fail("none"); }
};

TEST(OfficialLogin, FileOrKeychainAndAHonestLogout) {
  ScratchHome home;
  auto tools = std::make_shared<FakeKeychain>();
  FakeKeychain& keychain = *tools;
  Machine machine;
  machine.home = home.path();
  const Platform platform(std::make_shared<const Machine>(machine), tools);

  EXPECT_FALSE(platform.officialLogin(core::Agent::Claude));
  EXPECT_FALSE(platform.officialLogin(core::Agent::Codex));
  keychain.copies = 2;
  EXPECT_TRUE(platform.officialLogin(core::Agent::Claude));
  EXPECT_FALSE(platform.officialLogin(core::Agent::Codex));

  // Two stored copies: two deletions succeed, the third reports none left.
  keychain.calls.clear();
  const std::string login = home.path() + "/.claude/.credentials.json";
  const std::string oauth = R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-mine"}})";
  home.write(".claude/.credentials.json", oauth);
  EXPECT_TRUE(platform.officialLogin(core::Agent::Claude));
  EXPECT_TRUE(platform.logout(core::Agent::Claude));
  EXPECT_FALSE(fs::exists(login));
  // The login is kept, owner-only, for the restore.
  EXPECT_EQ(::qv::testing::readFile(platform.claudeLoginRecord()), oauth);
  EXPECT_EQ(fs::status(platform.claudeLoginRecord()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(keychain.calls,
            (std::vector<std::string>{"delete-generic-password", "delete-generic-password",
                                      "delete-generic-password"}));
  EXPECT_FALSE(platform.officialLogin(core::Agent::Claude));

  // More copies than five deletions remove: the login is still there.
  keychain.copies = 7;
  EXPECT_FALSE(platform.logout(core::Agent::Claude));
  // A keychain that refuses is not a logout.
  keychain.copies = 1;
  keychain.failWith = 51;
  EXPECT_FALSE(platform.logout(core::Agent::Claude));
  keychain.failWith = 0;
  keychain.copies = 0;

  // A login file that cannot be deleted (a folder in its place) is reported.
  fs::create_directories(home.path() + "/.claude/.credentials.json/inner");
  EXPECT_FALSE(platform.logout(core::Agent::Claude));

  fs::remove_all(login);

  // The restore puts the login back as it was; a login the user made again
  // meanwhile is the one that stays. The record goes in both cases.
  ASSERT_TRUE(platform.putBackClaudeLogin());
  EXPECT_EQ(::qv::testing::readFile(login), oauth);
  EXPECT_EQ(fs::status(login).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(platform.claudeLoginRecord()));
  ASSERT_TRUE(platform.putBackClaudeLogin());
  EXPECT_EQ(::qv::testing::readFile(login), oauth);
  ASSERT_TRUE(platform.logout(core::Agent::Claude));
  home.write(".claude/.credentials.json", "{\"new\":1}");
  ASSERT_TRUE(platform.putBackClaudeLogin());
  EXPECT_EQ(::qv::testing::readFile(login), "{\"new\":1}");
  EXPECT_FALSE(fs::exists(platform.claudeLoginRecord()));

  // This system's own tools: no keychain item exists.
  const Platform system = platformOn(home.path());
  fs::remove_all(home.path() + "/.claude");
  EXPECT_FALSE(system.officialLogin(core::Agent::Claude));
  EXPECT_TRUE(system.logout(core::Agent::Claude));
}

TEST(Running, FindsAProcessByItsExactName) {
  ScratchHome dir;
  std::string claude = dir.path() + "/claude";
  fs::copy_file("/bin/sleep", claude);
  fs::permissions(claude, fs::perms::owner_all);
  const Platform platform(std::make_shared<const Machine>(readMachine()));
  pid_t pid = 0;
  char* argv[] = {claude.data(), const_cast<char*>("5"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, claude.c_str(), nullptr, nullptr, argv, environ), 0);
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    seen = platform.running(core::Agent::Claude);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// pgrep is the one PATH names, and it is asked for this user's processes
// only, so another user's agent on the same machine does not count. (A real
// process of another user cannot show it here: tests beside this one run
// agents of their own as this user.)
TEST(Running, AsksThePgrepOnPathForThisUserOnly) {
  ScratchHome dir;
  dir.write("bin/pgrep", "#!/bin/sh\nprintf '%s ' \"$@\" > \"$(dirname \"$0\")/args\"\nexit 0\n");
  fs::permissions(dir.path() + "/bin/pgrep", fs::perms::owner_all);
  EXPECT_TRUE(
      platformOn(dir.path(), dir.path() + "/bin:/usr/bin:/bin").running(core::Agent::Codex));
  EXPECT_EQ(::qv::testing::readFile(dir.path() + "/bin/args"),
            "-u " + std::to_string(::getuid()) + " -x codex ");
}

TEST(FreeDisk, ReportsSpaceOrTheError) {
  auto bytes = freeDiskBytes(fs::temp_directory_path().string());
  ASSERT_TRUE(bytes);
  EXPECT_GT(*bytes, 0);
  EXPECT_FALSE(freeDiskBytes("/nonexistent/qv"));
}

TEST(OSLabels, NamesAndVersions) {
  EXPECT_EQ(osLabelFrom("Debian GNU/Linux", "12"), "Debian GNU/Linux 12");
  EXPECT_EQ(osLabelFrom("macOS", " 15.1\n"), "macOS 15.1");
  EXPECT_EQ(osLabelFrom("macOS", "  "), "macOS");
  EXPECT_FALSE(platformOSLabel().empty());

  // The label from os-release files: the first one that can be read counts,
  // and with none at all the label is the bare "macOS".
  ScratchHome dir;
  const std::string debian =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
      "GNU/Linux\"\nVERSION_ID=\"12\"\n";
  struct Release {
    const char* name;
    std::optional<std::string> first, second;  // nullopt: the file is missing
    const char* label;
  } releases[] = {
      {"quoted", debian, std::nullopt, "Debian GNU/Linux 12"},
      {"unquoted and single quotes", "NAME=Fedora\nVERSION_ID='40'\n", std::nullopt, "Fedora 40"},
      {"escaped quote, comment, blanks", "# NAME=not this\nNAME = \"My \\\"OS\\\"\"\r\n",
       std::nullopt, "My \"OS\""},
      {"no version", "NAME=\"Arch Linux\"\n", std::nullopt, "Arch Linux"},
      {"no name", "VERSION_ID=3.19\n", std::nullopt, "Linux 3.19"},
      {"first missing, second read", std::nullopt, debian, "Debian GNU/Linux 12"},
      {"both missing", std::nullopt, std::nullopt, "macOS"},
  };
  for (const auto& r : releases) {
    const std::string first = dir.path() + "/first-" + r.name,
                      second = dir.path() + "/second-" + r.name;
    if (r.first) dir.write("first-" + std::string(r.name), *r.first);
    if (r.second) dir.write("second-" + std::string(r.name), *r.second);
    EXPECT_EQ(platformOSLabelFrom({first, second}), r.label) << r.name;
  }
  struct Case {
    const char* goos;
    const char* label;
  } cases[] = {
      {"darwin", "mac"}, {"linux", "linux"}, {"windows", "windows"}, {"freebsd", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(deviceOSLabel(c.goos), c.label) << c.goos;
  EXPECT_EQ(buildGOOS(), "linux");
}

TEST(EngineWrite, WhatTheTableWritesReadsBackAsConfigured) {
  ScratchHome home;
  Machine machine = readMachine();
  machine.home = home.path();
  machine.shell = "/bin/bash";
  auto table = DesktopEnv(std::make_shared<const Machine>(machine));
  ASSERT_TRUE(table);
  for (core::Agent agent : core::kAllAgents) {
    ASSERT_TRUE(table->Write(agent, table->Origin, "sk-qv-test-1")) << core::agentId(agent);
    auto [key, found] = table->Configured(agent, table->Origin);
    EXPECT_TRUE(found) << core::agentId(agent);
    EXPECT_EQ(key, "sk-qv-test-1") << core::agentId(agent);
  }
  auto rejected = table->Write(core::Agent::Claude, table->Origin + "/", "sk-qv-test-2");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "connection rejected");
  EXPECT_EQ(table->Configured(core::Agent::Claude, table->Origin).first, "sk-qv-test-1");

  ASSERT_TRUE(table->WriteStamp(core::Agent::Claude, "present"));
  EXPECT_FALSE(table->Edited());
  home.write(".claude/settings.json", "{}\n");
  EXPECT_TRUE(table->Edited());

  // Without force the changed file stops the restore; with force everything
  // the engine wrote goes away.
  EXPECT_FALSE(table->Restore(false));
  auto restored = table->Restore(true);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_FALSE(table->Configured(core::Agent::Claude, table->Origin).second);
  EXPECT_FALSE(table->Configured(core::Agent::Codex, table->Origin).second);
}

}  // namespace
}  // namespace qv::runtime
