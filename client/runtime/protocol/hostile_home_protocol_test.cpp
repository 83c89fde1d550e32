// The built engine in a home that another local user may reach: every
// folder and file it makes has its own mode whatever the umask it was
// started with, and a pipe where it reads a file answers at once instead of
// holding the engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "runtime/app/app_test_util.h"
#include "runtime/protocol/protocol_test_util.h"
#include "testing/archive_fixtures.h"
#include "testing/engine_harness.h"
#include "testing/fake_relay.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace flowtest;
using namespace protocoltest;
using ::qv::testing::EngineProcess;

// Sets the process's umask for its lifetime; an engine started meanwhile
// inherits it.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// Every entry under root, links not followed, as "<prefix><relative path>"
// (folders with a trailing "/") to its permission bits. A name of 64 hex
// digits (a digest of the test's origin) reads "<digest>".
std::map<std::string, unsigned> hostileModes(const std::string& root, const std::string& prefix) {
  std::map<std::string, unsigned> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string name = it->path().filename().string();
    if (name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos)
      name = "<digest>";
    std::string rel = fs::relative(it->path().parent_path(), root).string();
    rel = prefix + (rel == "." ? "" : rel + "/") + name;
    if (S_ISDIR(st.st_mode)) rel += '/';
    out[rel] = st.st_mode & 07777;
  }
  return out;
}

// What a run made, each path with its mode in octal, one a line.
std::string shownModes(const std::map<std::string, unsigned>& modes) {
  std::string out;
  for (const auto& [path, mode] : modes) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    out += path + " " + octal + "\n";
  }
  return out;
}

// One action that makes folders, run by a test on a fresh engine, and the
// modes of what it makes: "~/" is the engine's home, "$HOME/" the user's
// home that holds the configuration folder. The tools folder that every
// start fills is checked apart.
struct ModeCase {
  std::string name;
  std::function<void(const std::string& home)> before;
  std::function<void(EngineSession&, qv::testing::FakeRelay&)> act;
  std::map<std::string, unsigned> made;
};

TEST(HostileHome, WhatTheEngineMakesHasItsOwnModeWhateverTheUmask) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  qv::testing::TempDir scratch;
  const std::string zip = scratch.path() + "/alpha.zip";
  writeFile(zip, ::qv::testing::buildArchive(
                     ArchiveFormat::kZip,
                     {{.path = "alpha/SKILL.md", .data = "---\nname: Alpha\n---\n"},
                      {.path = "alpha/x/y/", .type = AE_IFDIR, .perm = 0777},
                      {.path = "alpha/p/q/run.sh", .data = "#!/bin/sh\n", .perm = 0777},
                      {.path = "alpha/notes.txt", .data = "n\n", .perm = 0666}}));
  const auto nothing = [](const std::string&) {};

  const std::vector<ModeCase> cases = {
      {"connect both agents",
       nothing,
       [](EngineSession& s, qv::testing::FakeRelay& r) {
         ASSERT_EQ(s.error({{"action", "connect-ticket"},
                            {"agent", "claude"},
                            {"ticket", r.mintTicket("claude")}}),
                   "");
         ASSERT_EQ(s.error({{"action", "connect"}, {"agent", "codex"}}), "");
       },
       // Private folders with their missing parents, private files; the new
       // rc file is readable, as a shell's own file is.
       {{"$HOME/.config/", 0700},
        {"$HOME/.config/quorvantix-client/", 0700},
        {"$HOME/.config/quorvantix-client/auth/", 0700},
        {"$HOME/.config/quorvantix-client/auth/<digest>", 0600},
        {"$HOME/.config/quorvantix-client/device-id", 0600},
        {"~/.claude.json", 0600},
        {"~/.claude/", 0700},
        {"~/.claude/settings.json", 0600},
        {"~/.codex/", 0700},
        {"~/.codex/config.toml", 0600},
        {"~/.quorvantix/", 0700},
        {"~/.quorvantix/backup-manifest.tsv", 0600},
        {"~/.quorvantix/claude-onboarding-backup.json", 0600},
        {"~/.quorvantix/codex-catalog.json", 0600},
        {"~/.quorvantix/codex.env", 0600},
        {"~/.quorvantix/desktop-gui-backup.json", 0600},
        {"~/.quorvantix/install-stamp.json", 0600},
        {"~/.zshrc", 0644},
        {"~/Library/", 0700},
        {"~/Library/Application Support/", 0700},
        {"~/Library/Application Support/Claude-3p/", 0700},
        {"~/Library/Application Support/Claude-3p/claude_desktop_config.json", 0600},
        {"~/Library/Application Support/Claude-3p/configLibrary/", 0700},
        {"~/Library/Application Support/Claude-3p/configLibrary/"
         "00000000-0000-4000-8000-0000005a1e00.json",
         0600},
        {"~/Library/Application Support/Claude-3p/configLibrary/_meta.json", 0600},
        {"~/Library/Application Support/Claude/", 0700},
        {"~/Library/Application Support/Claude/claude_desktop_config.json", 0600}}},
      {"import a skill of each agent",
       [](const std::string& h) {
         writeFile(h + "/.claude/skills/mine/SKILL.md", "---\nname: Mine\n---\n");
         writeFile(h + "/.claude/skills/mine/bin/tool.sh", "#!/bin/sh\n");
         ::chmod((h + "/.claude/skills/mine/bin/tool.sh").c_str(), 0755);
         writeFile(h + "/.codex/skills/theirs/SKILL.md", "---\nname: Theirs\n---\n");
       },
       [](EngineSession& s, qv::testing::FakeRelay&) {
         ASSERT_EQ(s.error({{"action", "skill-import"}, {"agent", "claude"}, {"skillDir", "mine"}}),
                   "");
         ASSERT_EQ(
             s.error({{"action", "skill-import"}, {"agent", "codex"}, {"skillDir", "theirs"}}), "");
       },
       // The library is private; its copies keep what the agents read.
       {{"~/.claude/skills/mine/.quorvantix-skill", 0644},
        {"~/.codex/skills/theirs/.quorvantix-skill", 0644},
        {"~/.quorvantix/", 0700},
        {"~/.quorvantix/skills/", 0700},
        {"~/.quorvantix/skills/files/", 0700},
        {"~/.quorvantix/skills/files/mine/", 0755},
        {"~/.quorvantix/skills/files/mine/SKILL.md", 0644},
        {"~/.quorvantix/skills/files/mine/bin/", 0755},
        {"~/.quorvantix/skills/files/mine/bin/tool.sh", 0755},
        {"~/.quorvantix/skills/files/theirs/", 0755},
        {"~/.quorvantix/skills/files/theirs/SKILL.md", 0644},
        {"~/.quorvantix/skills/index.json", 0600}}},
      {"import a zip with implied folders into a home without ~/.codex",
       nothing,
       [&zip](EngineSession& s, qv::testing::FakeRelay&) {
         ASSERT_EQ(s.error({{"action", "skill-import-zip"}, {"agent", "codex"}, {"skillZip", zip}}),
                   "");
       },
       // Folders the archive lists, and those they imply, 0755; those only a
       // file's path implies, 0700; never a bit for others to write.
       {{"~/.codex/", 0755},
        {"~/.codex/skills/", 0755},
        {"~/.codex/skills/alpha/", 0755},
        {"~/.codex/skills/alpha/.quorvantix-skill", 0644},
        {"~/.codex/skills/alpha/SKILL.md", 0644},
        {"~/.codex/skills/alpha/notes.txt", 0644},
        {"~/.codex/skills/alpha/p/", 0700},
        {"~/.codex/skills/alpha/p/q/", 0700},
        {"~/.codex/skills/alpha/p/q/run.sh", 0755},
        {"~/.codex/skills/alpha/x/", 0755},
        {"~/.codex/skills/alpha/x/y/", 0755},
        {"~/.quorvantix/", 0700},
        {"~/.quorvantix/skills/", 0700},
        {"~/.quorvantix/skills/files/", 0700},
        {"~/.quorvantix/skills/files/alpha/", 0755},
        {"~/.quorvantix/skills/files/alpha/SKILL.md", 0644},
        {"~/.quorvantix/skills/files/alpha/notes.txt", 0644},
        {"~/.quorvantix/skills/files/alpha/p/", 0755},
        {"~/.quorvantix/skills/files/alpha/p/q/", 0755},
        {"~/.quorvantix/skills/files/alpha/p/q/run.sh", 0755},
        {"~/.quorvantix/skills/files/alpha/x/", 0755},
        {"~/.quorvantix/skills/files/alpha/x/y/", 0755},
        {"~/.quorvantix/skills/index.json", 0600}}},
  };

  for (const ModeCase& c : cases) {
    for (mode_t mask : {mode_t{000}, mode_t{022}, mode_t{077}}) {
      SCOPED_TRACE(c.name + ", umask 0" + std::to_string(mask >> 3) + std::to_string(mask & 7));
      EngineEnv env;
      writeTool(env.tools.path(), "claude");
      writeTool(env.tools.path(), "codex");
      std::optional<EngineProcess> engine;
      {
        UmaskScope umask(mask);
        engine.emplace(EngineProcess::start(QV_ENGINE_PATH));
      }
      const std::string h = engine->home();
      c.before(h);
      auto before = hostileModes(h, "~/");
      before.merge(hostileModes(env.userHome.path(), "$HOME/"));
      // The engine may make its own folder while it starts, before or after
      // the look above; its mode is checked either way.
      before.erase("~/.quorvantix/");

      EngineSession s(*engine);
      c.act(s, relay);
      engine->closeInput();
      EXPECT_EQ(engine->waitExit(), 0);

      auto after = hostileModes(h, "~/");
      after.merge(hostileModes(env.userHome.path(), "$HOME/"));
      std::map<std::string, unsigned> made;
      for (const auto& [path, mode] : after) {
        if (before.contains(path)) continue;
        if (path.starts_with("~/.quorvantix/tools/")) {
          EXPECT_EQ(mode, path.ends_with('/') ? 0700u : 0600u) << path;
          continue;
        }
        made[path] = mode;
      }
      EXPECT_EQ(made, c.made) << shownModes(made);
    }
  }
}

// A pipe that another user left where the engine reads a file, and the
// requests that read there, each with the error it answers; the engine
// answers each at once, and the pipe stays where it was.
struct PipeCase {
  std::string name;
  std::string pipe;  // below the engine's home
  std::function<void(const std::string& home)> before;
  std::vector<std::pair<Json, std::string>> requests;
  // How the uninstall restore then ends in the same home.
  int uninstallExit;
};

// A backup manifest, as the connection writes it, with the lines given.
void writeHostileManifest(const std::string& home, const std::string& lines) {
  writeFile(home + "/.quorvantix/backup-manifest.tsv", "# quorvantix backup manifest v1\n" + lines);
}

TEST(HostileHome, APipeWhereTheEngineReadsIsAnsweredAtOnce) {
  // Far below forever, which is how long a read of a pipe without a writer
  // waits; generous for a loaded machine.
  constexpr auto kAtOnce = 5s;
  const std::string written = "export QUORVANTIX=1\n";
  const std::string hash = sha256Hex(written);
  const std::string original = "# mine\n";
  const Json confirm = {{"action", "restore-confirm"}, {"confirm", true}};
  const std::string notRestored = "没能完整恢复，请联系客服";

  const std::vector<PipeCase> cases = {
      {"the settings the engine made",
       ".claude/settings.json",
       [&](const std::string& h) {
         writeHostileManifest(h, ".claude/settings.json\t0\t-\t" + hash + "\n");
       },
       {{{{"action", "restore"}}, ""}, {confirm, notRestored}},
       1},
      {"the rc file the engine made",
       ".zshrc",
       [&](const std::string& h) { writeHostileManifest(h, ".zshrc\t0\t-\t" + hash + "\n"); },
       {{{{"action", "restore"}}, ""}, {confirm, notRestored}},
       1},
      // No usable copy: the file stays as it was cleared, the copy too.
      {"the backup copy of the rc file",
       ".zshrc.quorvantix.bak",
       [&](const std::string& h) {
         writeFile(h + "/.zshrc", written);
         writeHostileManifest(h, ".zshrc\t1\t" + sha256Hex(original) + "\t" + hash + "\n");
       },
       {{{{"action", "restore"}}, ""}, {confirm, ""}},
       0},
      {"a zip the picker chose",
       "picked.zip",
       [](const std::string&) {},
       {{{{"action", "skill-import-zip"}, {"agent", "claude"}, {"skillZip", "(the pipe)"}},
         "这不是可以打开的 zip 文件"}},
       0},
      // Only regular files are copied; the pipe stays in the agent's folder.
      {"a file of a skill imported",
       ".claude/skills/piped/notes.md",
       [](const std::string& h) {
         writeFile(h + "/.claude/skills/piped/SKILL.md", "---\nname: Piped\n---\n");
       },
       {{{{"action", "skill-import"}, {"agent", "claude"}, {"skillDir", "piped"}}, ""}},
       0},
      // A sentence of ours, without a path of the machine.
      {"the live prompt file",
       ".claude/CLAUDE.md",
       [](const std::string&) {},
       {{{{"action", "prompt-save"}, {"agent", "claude"}, {"name", "n"}, {"content", "c"}}, ""},
        {{{"action", "prompt-enable"}, {"agent", "claude"}, {"promptId", ""}},
         "没能读取助手的提示词文件"}},
       0},
  };

  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEnv env;
    writeTool(env.tools.path(), "claude");
    writeTool(env.tools.path(), "codex");
    auto engine = EngineProcess::start(QV_ENGINE_PATH);
    const std::string h = engine.home();
    const std::string pipe = h + "/" + c.pipe;
    fs::create_directories(fs::path(pipe).parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    c.before(h);

    EngineSession s(engine);
    for (auto [request, error] : c.requests) {
      if (request.contains("skillZip")) request["skillZip"] = pipe;
      const auto start = std::chrono::steady_clock::now();
      const Json reply = s.wait(s.send(request), kAtOnce);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce) << request.dump();
      EXPECT_EQ(jsonString(reply, "error"), error) << request.dump();
    }
    engine.closeInput();
    EXPECT_EQ(engine.waitExit(), 0);

    // The uninstall's restore in the same home ends, and does not wait.
    qv::testing::ScopedEnv same("RELAY_HOME", h.c_str());
    qv::RunOptions run;
    run.spawn.argv = {QV_ENGINE_PATH, "--restore-on-uninstall"};
    run.timeout = 30s;
    auto uninstall = qv::runProcess(std::move(run));
    ASSERT_TRUE(uninstall);
    EXPECT_FALSE(uninstall->timedOut);
    EXPECT_EQ(uninstall->exitCode, c.uninstallExit) << uninstall->err;

    struct stat st {};
    EXPECT_TRUE(::lstat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the pipe stays";
  }
}

// A file far larger than anything of its kind (sparse, so the test costs
// nothing) where the engine reads: the state still comes at once, the
// request that needs the file is refused at once with a sentence naming it
// as the user knows it, the engine stays up, and neither the file nor
// anything beside it is written.
struct OversizedCase {
  std::string name;
  std::string file;   // below the engine's home
  std::string limit;  // as the sentence gives it
  std::function<Json(qv::testing::FakeRelay&, const std::string& home)> request;
};

TEST(HostileHome, AnOversizedFileIsRefusedAtOnceAndNothingIsWritten) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  constexpr auto kAtOnce = 5s;
  constexpr std::uintmax_t kSize = std::uintmax_t{6} << 30;
  const std::vector<OversizedCase> cases = {
      {"Claude Code's settings", ".claude/settings.json", "4",
       [](qv::testing::FakeRelay& r, const std::string&) {
         return Json{
             {"action", "connect-ticket"}, {"agent", "claude"}, {"ticket", r.mintTicket("claude")}};
       }},
      {"Codex's configuration", ".codex/config.toml", "4",
       [](qv::testing::FakeRelay& r, const std::string&) {
         return Json{
             {"action", "connect-ticket"}, {"agent", "codex"}, {"ticket", r.mintTicket("codex")}};
       }},
      {"Claude Code's instructions", ".claude/CLAUDE.md", "4",
       [](qv::testing::FakeRelay&, const std::string&) {
         return Json{{"action", "prompt-enable"}, {"agent", "claude"}, {"promptId", ""}};
       }},
      {"Claude Code's state, with its MCP servers", ".claude.json", "64",
       [](qv::testing::FakeRelay&, const std::string&) {
         return Json{{"action", "mcp-list"}, {"agent", "claude"}};
       }},
      {"the work-folder list", ".quorvantix/workspace-dirs.json", "1",
       [](qv::testing::FakeRelay&, const std::string& h) {
         fs::create_directories(h + "/work");
         return Json{{"action", "set-work-dir"}, {"workDir", h + "/work"}};
       }},
  };
  for (const OversizedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEnv env;
    writeTool(env.tools.path(), "claude");
    writeTool(env.tools.path(), "codex");
    qv::testing::TempDir home;
    const std::string big = home.path() + "/" + c.file;
    fs::create_directories(fs::path(big).parent_path());
    { std::ofstream(big).put('{'); }
    fs::resize_file(big, kSize);
    const auto modified = fs::last_write_time(big);
    auto folder = [&] {
      std::vector<std::string> names;
      // The tools folder (~/.quorvantix/tools), which every start makes, is
      // no write of the request; a backup would show in the manifest below.
      for (const auto& e : fs::directory_iterator(fs::path(big).parent_path()))
        if (e.path().filename() != "tools" && e.path().filename() != ".quorvantix")
          names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = folder();

    auto start = std::chrono::steady_clock::now();
    auto engine = EngineProcess::start(QV_ENGINE_PATH, {}, {"RELAY_HOME=" + home.path()});
    EngineSession s(engine);
    const Json state = s.act({{"action", "state"}});
    EXPECT_TRUE(state.contains("state"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);

    start = std::chrono::steady_clock::now();
    const Json reply = s.act(c.request(relay, home.path()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
    // The sentence is the reply's error, or the line of the view the
    // connection left.
    std::string said = jsonString(reply, "error");
    if (said.empty()) {
      s.until([](const Json& st) { return jsonString(st["view"], "screen") == "error"; }, 10s);
      said = jsonString(s.view(), "line");
    }
    EXPECT_EQ(said,
              "~/" + c.file + " 太大了（超过 " + c.limit +
                  " MB），不像正常的配置文件。Quorvantix 没有读取也没有改动它，请检查或移走这个"
                  "文件后再试。");
    EXPECT_EQ(s.error({{"action", "state"}}), "");

    engine.closeInput();
    EXPECT_EQ(engine.waitExit(), 0);
    EXPECT_EQ(fs::file_size(big), kSize);
    EXPECT_EQ(fs::last_write_time(big), modified);
    EXPECT_EQ(folder(), before);
    EXPECT_FALSE(fs::exists(home.path() + "/.quorvantix/backup-manifest.tsv"));
  }
}

}  // namespace
}  // namespace qv::runtime
