// The built engine killed (SIGKILL) at random moments while it connects both
// agents against the fake relay: whatever moment it dies, every agent file is
// the user's text or the engine's complete new text, and the uninstall
// restore then gives the user's bytes back with no key and no temporary file
// of ours left anywhere in the home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <toml++/toml.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "core/writers.h"
#include "runtime/app/app_test_util.h"
#include "runtime/protocol/protocol_test_util.h"
#include "testing/engine_harness.h"
#include "testing/fake_relay.h"

extern char** environ;

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace flowtest;
using namespace protocoltest;

const std::string kZshrc = "export EDITOR=vim\n";
// Not in the layout the engine writes: a restore that re-serialised a file
// it never changed would show.
const std::string kSettings =
    "{\"theme\":\"dark\", \"apiKeyHelper\": \"echo mine\",  \"n\": 1.50}\n";
const std::string kConfig = "# mine\nmodel = \"o3\"\n";

// Every file under root whose name carries our temporary prefix.
std::vector<std::string> ourTemps(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(kTempPrefix)) found.push_back(e.path().string());
  }
  return found;
}

// Checks that each agent file is either the user's text or our whole text.
void expectOldOrNew(const std::string& home, const std::string& claudeKey,
                    const std::string& codexKey, const std::string& trial) {
  const std::string settings = readFile(home + "/.claude/settings.json");
  if (settings != kSettings) {
    auto doc = parseJson(settings);
    ASSERT_TRUE(doc && doc->is_object()) << trial << ": settings.json is not whole";
    EXPECT_EQ((*doc)["theme"], "dark") << trial;
    EXPECT_TRUE((*doc)["env"]["ANTHROPIC_AUTH_TOKEN"] == claudeKey) << trial;
    // The user's key helper is out of the file only while our record holds it.
    EXPECT_FALSE(doc->contains("apiKeyHelper")) << trial;
    EXPECT_NE(readFile(home + "/.quorvantix/claude-key-helper.json").find("\"echo mine\""),
              std::string::npos)
        << trial;
  }
  const std::string config = readFile(home + "/.codex/config.toml");
  if (config != kConfig) {
    toml::table t;
    try {
      t = toml::parse(config);
    } catch (const toml::parse_error&) {
      ADD_FAILURE() << trial << ": config.toml is not whole:\n" << config;
      return;
    }
    EXPECT_EQ(t["model_provider"].value_or(std::string()), "quorvantix") << trial;
    // Compared without printing the key.
    EXPECT_TRUE(t["model_providers"]["quorvantix"]["experimental_bearer_token"].value_or(
                    std::string()) == codexKey)
        << trial;
  }
  const std::string zshrc = readFile(home + "/.zshrc");
  EXPECT_TRUE(zshrc == kZshrc || zshrc == core::renderRC(kZshrc)) << trial << ":\n" << zshrc;
  const std::string env = home + "/.quorvantix/codex.env";
  if (fs::exists(env)) {
    EXPECT_TRUE(readFile(env) == "export QUORVANTIX_CODEX_KEY='" + codexKey + "'\n") << trial;
  }
}

constexpr int kKillShares = 3;

// The kills are shared out among a few test processes, each with its own
// relay, which run side by side: the same number of kills in a fraction of
// the time one process would take for them all.
class CrashSafetyKills : public ::testing::TestWithParam<int> {};

TEST_P(CrashSafetyKills, KilledAtAnyMomentOfAConnectionTheUninstallRestoreGivesTheUsersBytes) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  EngineEnv env;
  writeTool(env.tools.path(), "claude");
  writeTool(env.tools.path(), "codex");

  // Bounded: this many kills, or fewer when the time is up.
  constexpr int kTrials = 300 / kKillShares;
  const auto deadline = std::chrono::steady_clock::now() + 90s / kKillShares;
  std::mt19937 rng(std::random_device{}());
  std::chrono::microseconds span{0};
  int trials = 0;
  for (int trial = 0; trial <= kTrials && std::chrono::steady_clock::now() < deadline; ++trial) {
    const std::string name = "trial " + std::to_string(trial);
    qv::testing::TempDir homeDir;
    const std::string relayHome = homeDir.path();
    writeFile(relayHome + "/.zshrc", kZshrc);
    writeFile(relayHome + "/.claude/settings.json", kSettings);
    writeFile(relayHome + "/.codex/config.toml", kConfig);
    const auto before = tree(relayHome);

    qv::SpawnOptions spawn;
    spawn.argv = {QV_ENGINE_PATH};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("RELAY_HOME=")) env.emplace_back(*e);
    }
    env.push_back("RELAY_HOME=" + relayHome);
    spawn.env = std::move(env);
    spawn.pipeStdin = spawn.pipeStdout = true;
    auto engine = qv::Subprocess::spawn(spawn);
    ASSERT_TRUE(engine) << engine.error().message();
    qv::testing::LineReader out(engine->stdoutFd());

    const auto started = std::chrono::steady_clock::now();
    for (const char* agent : {"claude", "codex"}) {
      ASSERT_TRUE(qv::testing::writeAll(engine->stdinFd(),
                                        std::string(R"({"id":")") + agent +
                                            R"(","action":"connect-ticket","agent":")" + agent +
                                            R"(","ticket":")" + relay.mintTicket(agent) + "\"}\n"));
    }
    if (trial == 0) {
      // The first run is not killed: it measures how long both connections
      // take, and the kills fall anywhere in that time (and a little after).
      int replies = 0;
      while (replies < 2 && std::chrono::steady_clock::now() < started + 60s) {
        auto line = out.readLine(5s);
        if (!line) continue;
        auto j = parseJson(*line);
        if (j && j->contains("id")) ++replies;
      }
      ASSERT_EQ(replies, 2);
      span = std::chrono::duration_cast<std::chrono::microseconds>(
          (std::chrono::steady_clock::now() - started) * 1.2);
    } else {
      std::uniform_int_distribution<long> at(0, span.count());
      std::this_thread::sleep_for(std::chrono::microseconds(at(rng)));
    }
    engine->kill(SIGKILL);
    ASSERT_TRUE(engine->wait(10s).has_value()) << name;
    ++trials;

    const std::string claudeKey = relay.keyFor("claude");
    const std::string codexKey = relay.keyFor("codex");
    expectOldOrNew(relayHome, claudeKey, codexKey, name);

    ScopedEnv same("RELAY_HOME", relayHome.c_str());
    qv::RunOptions run;
    run.spawn.argv = {QV_ENGINE_PATH, "--restore-on-uninstall"};
    run.timeout = 30s;
    auto restored = qv::runProcess(std::move(run));
    ASSERT_TRUE(restored) << name;
    EXPECT_EQ(restored->exitCode, 0) << name << ": " << restored->err;
    auto after = tree(relayHome);
    for (const auto& [file, content] : after) {
      // Compared without printing a key.
      for (const auto& key : {claudeKey, codexKey}) {
        EXPECT_TRUE(key.empty() || content.first.find(key) == std::string::npos)
            << name << ": a key is still in " << file;
      }
    }
    EXPECT_EQ(ourTemps(relayHome), std::vector<std::string>{}) << name;
    std::erase_if(after, [](const auto& e) { return e.first.starts_with(".quorvantix/"); });
    EXPECT_EQ(after, before) << name;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(trials, 1);
  std::printf("killed the engine %d times\n", trials - 1);
}

INSTANTIATE_TEST_SUITE_P(Shares, CrashSafetyKills, ::testing::Range(0, kKillShares));

// A connection on a home whose file system is full (a small file system of
// its own, filled to the last block, in a mount namespace of the test's):
// the failure view names the full disk, the engine keeps answering, and the
// user's file and the home hold nothing new of ours once it has ended.
TEST(CrashSafety, AConnectionOnAFullHomeSaysSoAndBreaksNothing) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  EngineEnv env;
  writeTool(env.tools.path(), "claude");
  qv::testing::TempDir base;
  const std::string home = base.path() + "/home";
  fs::create_directories(home);
  // Inside the namespace: a 1 MiB file system as the home, the user's file,
  // a filler that takes every block left, then the engine; after it ends, the
  // user's file and any temporary file of ours go to standard error.
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 97\n"
      "mkdir -p \"$1/.claude\" && printf '%s' \"$3\" > \"$1/.claude/settings.json\"\n"
      "dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null\n"
      "\"$2\"\n"
      "echo \"settings=$(cat \"$1/.claude/settings.json\")\" >&2\n"
      "find \"$1\" -name '" +
      std::string(kTempPrefix) + "*' >&2\n";
  qv::SpawnOptions spawn;
  spawn.argv = {"/usr/bin/unshare", "-r",     "-m", "/bin/sh", "-c", script, "sh", home,
                QV_ENGINE_PATH,     kSettings};
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("RELAY_HOME=")) vars.emplace_back(*e);
  vars.push_back("RELAY_HOME=" + home);
  spawn.env = std::move(vars);
  spawn.pipeStdin = spawn.pipeStdout = spawn.pipeStderr = true;
  auto engine = qv::Subprocess::spawn(spawn);
  ASSERT_TRUE(engine) << engine.error().message();
  qv::testing::LineReader out(engine->stdoutFd());
  ASSERT_TRUE(qv::testing::writeAll(
      engine->stdinFd(), R"({"id":"c","action":"connect-ticket","agent":"claude","ticket":")" +
                             relay.mintTicket("claude") + "\"}\n" +
                             R"({"id":"s","action":"state"})" + "\n"));
  Json connected, state;
  // The state is read on a task of its own and may answer first.
  for (int i = 0; i < 200 && (state.is_null() || connected.is_null()); ++i) {
    auto line = out.readLine(5s);
    if (!line) break;
    auto j = parseJson(*line);
    if (!j) continue;
    if (jsonString(*j, "id") == "c") connected = (*j)["state"];
    if (jsonString(*j, "id") == "s") state = *j;
  }
  engine->closeStdin();
  auto status = engine->wait(30s);
  ASSERT_TRUE(status.has_value());
  std::string err;
  qv::testing::LineReader errors(engine->stderrFd());
  while (auto line = errors.readLine(1s)) err += *line + "\n";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 97) GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(connected.is_object()) << err;
  const Json view = connected.value("view", Json::object());
  EXPECT_EQ(jsonString(view, "screen"), "error") << view.dump();
  EXPECT_EQ(jsonString(view, "line"), "系统磁盘空间不足，请释放空间后重试。") << view.dump();
  EXPECT_TRUE(state.contains("state")) << "the engine still answers";
  EXPECT_EQ(err, "settings=" + kSettings.substr(0, kSettings.size() - 1) + "\n");
}

}  // namespace
}  // namespace qv::runtime
