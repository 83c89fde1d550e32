#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <functional>
#include <map>
#include <tuple>

#include "core/backup.h"
#include "core/core.h"
#include "core/core_test_util.h"
#include "core/writers.h"
#include "testing/fake_relay.h"

namespace qv::core {
namespace {

// Every file and link under a folder: kind, bytes (or link target) and mode.
struct Entry {
  char kind;  // 'f' file, 'l' link
  std::string data;
  mode_t mode;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

Tree snapshot(const std::string& root) {
  Tree t;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    const std::string rel = p.substr(root.size() + 1);
    struct stat st {};
    ::lstat(p.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      t[rel] = {'l', std::filesystem::read_symlink(p).string(), 0};
    } else if (S_ISREG(st.st_mode)) {
      t[rel] = {'f', readFile(p), static_cast<mode_t>(st.st_mode & 07777)};
    }
  }
  return t;
}

std::string describe(const Tree& t) {
  std::string s;
  for (const auto& [k, e] : t) {
    s += k + " [" + e.kind + " " + std::to_string(e.mode) + "] " + std::to_string(e.data.size()) +
         " bytes\n";
  }
  return s;
}

const std::vector<CatalogModel> kCatalog = {{.ID = "gpt-a", .DisplayName = "A"}, {.ID = "gpt-b"}};

// What a connection and two model changes do, as the engine drives them.
void connectAndChangeModels(const Paths& p, const std::string& shell) {
  const std::string origin = "https://relay.example";
  ASSERT_TRUE(p.WriteClaude({.Origin = origin, .Secret = "sk-claude"}));
  ASSERT_TRUE(p.WriteStamp("claude", "present"));
  ASSERT_TRUE(p.WriteCodex({.Origin = origin, .Secret = "sk-codex", .Shell = shell}));
  ASSERT_TRUE(p.WriteStamp("codex", "installed"));
  writeFile(joinPath(p.Dir(), "model-prefs.json"), "{\"codex\":\"gpt-a\"}", 0600);
  for (const char* model : {"gpt-a", "gpt-b"}) {
    ASSERT_TRUE(p.WriteCodex({.Origin = origin,
                              .Secret = "sk-codex",
                              .Model = model,
                              .ExplicitModel = true,
                              .Shell = shell,
                              .Catalog = kCatalog,
                              .KnownModels = {"gpt-a", "gpt-b"}}));
    ASSERT_TRUE(p.WriteClaude({.Origin = origin,
                               .Secret = "sk-claude",
                               .Model = model,
                               .SonnetModel = model,
                               .ManagedAliases = true}));
  }
}

TEST(Restore, FullCycleBringsEveryFileBack) {
  const struct {
    const char* name;
    std::string shell;
    std::function<void(const TempHome&)> setup;
    std::vector<std::string> restored;  // keys put back from their copy
    AgentDirs dirs = {};                // relative to the home; empty: the defaults
  } cases[] = {
      {"home with only .zshrc",
       "/bin/zsh",
       [](const TempHome& h) {
         writeFile(h.path(".zshrc"), "export A=1\nalias ll='ls -l'\n", 0644);
       },
       {".zshrc"}},
      {"home with the user's own files, hooks, MCP servers and a linked .zshrc",
       "/usr/bin/zsh",
       [](const TempHome& h) {
         writeFile(h.path(".claude/settings.json"),
                   "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"say "
                   "done\"}]}]},\n \"env\": {\"FOO\": \"1\", \"ANTHROPIC_MODEL\": \"mine\"},"
                   " \"apiKeyHelper\": \"echo sk-ant-mine\", \"n\": 1.50}",
                   0644);
         writeFile(h.path(".codex/config.toml"),
                   "# my settings\nmodel = \"o3\" # favourite\r\n\n[mcp_servers.fs]\n"
                   "command = \"npx\"\nargs = [\"-y\", \"fs\"]\n",
                   0640);
         writeFile(h.path("dotfiles/zshrc"), "PS1='$ '\n", 0600);
         std::filesystem::create_symlink("dotfiles/zshrc", h.path(".zshrc"));
         writeFile(h.path(".bashrc"), "untouched\n", 0644);
       },
       {".claude/settings.json", ".codex/config.toml", ".zshrc"}},
      {"home whose settings.json links to a file not written yet",
       "/bin/zsh",
       [](const TempHome& h) {
         writeFile(h.path(".zshrc"), "export A=1\n", 0644);
         std::filesystem::create_directories(h.path("dots"));
         std::filesystem::create_directories(h.path(".claude"));
         std::filesystem::create_symlink("../dots/claude.json", h.path(".claude/settings.json"));
       },
       {".zshrc"}},
      {"home whose agents' folders CODEX_HOME and CLAUDE_CONFIG_DIR name",
       "/bin/bash",
       [](const TempHome& h) {
         writeFile(h.path("conf/codex/config.toml"), "model = \"o3\"\n", 0644);
         writeFile(h.path("conf/claude/settings.json"), "{\"theme\": \"dark\"}\n", 0644);
         writeFile(h.path(".bashrc"), "export CODEX_HOME=~/conf/codex\n", 0644);
       },
       {".bashrc", "conf/claude/settings.json", "conf/codex/config.toml"},
       {.CodexHome = "conf/codex", .ClaudeConfigDir = "conf/claude"}},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    if (!c.dirs.CodexHome.empty())
      p.Agents = std::make_shared<const AgentFolders>(
          AgentDirs{home.path(c.dirs.CodexHome), home.path(c.dirs.ClaudeConfigDir)});
    c.setup(home);
    const Tree before = snapshot(home.root());

    connectAndChangeModels(p, c.shell);
    if (exists(home.path("dotfiles"))) {
      // The link survives every write and its target holds the block.
      ASSERT_TRUE(std::filesystem::is_symlink(p.Zshrc())) << c.name;
      EXPECT_NE(readFile(home.path("dotfiles/zshrc")).find("# quorvantix-connection-start"),
                std::string::npos);
      EXPECT_EQ(readFile(p.Bashrc()), "untouched\n");
    }
    EXPECT_TRUE(p.EditedSinceWrite().value().empty()) << c.name;

    auto r = p.Restore(true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r->BackupUsed);
    EXPECT_TRUE(r->Edited.empty());
    std::vector<std::string> restored;
    for (const auto& f : r->Restored) restored.push_back(f.substr(home.root().size() + 1));
    EXPECT_EQ(restored, c.restored) << c.name;
    EXPECT_EQ(r->Files.size(), 3u) << c.name;

    const Tree after = snapshot(home.root());
    EXPECT_EQ(after, before) << c.name << "\nbefore:\n"
                             << describe(before) << "after:\n"
                             << describe(after);
    EXPECT_FALSE(exists(p.Dir())) << c.name;
  }
}

// The user names another folder for the agents (or takes the name away)
// between a connection and its restore: the files written in the old folder
// lose everything of ours, the key with it, and go when the engine made them
// (the folders it made may stay, empty).
TEST(Restore, AgentFoldersNamedAfterTheConnection) {
  for (const bool named : {true, false}) {
    TempHome home;
    writeFile(home.path(".bashrc"), "export A=1\n", 0644);
    const Tree before = snapshot(home.root());
    const auto elsewhere = std::make_shared<const AgentFolders>(
        AgentDirs{home.path("conf/codex"), home.path("conf/claude")});
    Paths write{home.root(), named ? nullptr : elsewhere};
    connectAndChangeModels(write, "/bin/bash");
    Paths restore{home.root(), named ? elsewhere : nullptr};
    auto r = restore.Restore(true);
    ASSERT_TRUE(r) << named << ": " << r.error().message();
    EXPECT_EQ(snapshot(home.root()), before) << named << "\n" << describe(snapshot(home.root()));
  }
}

TEST(Restore, UsersAdditionsAndEditedCopies) {
  TempHome home;
  Paths p{home.root()};
  writeFile(p.Zshrc(), "mine\n", 0600);
  ASSERT_TRUE(p.WriteClaude({.Origin = "https://relay.example", .Secret = "sk-1"}));
  ASSERT_TRUE(p.WriteCodex({.Origin = "https://relay.example", .Secret = "sk-1", .Shell = "zsh"}));

  // The user adds a key of their own to the engine-created settings.json and
  // edits the backup copy of ~/.zshrc.
  const std::string settings = readFile(p.ClaudeSettings());
  writeFile(p.ClaudeSettings(),
            settings.substr(0, settings.size() - 2) + ",\n  \"theme\": \"dark\"\n}\n", 0600);
  writeFile(p.Zshrc() + ".quorvantix.bak", "tampered\n", 0600);

  // Without force nothing happens.
  const Tree before = snapshot(home.root());
  RestoreResult partial;
  auto refused = p.Restore(false, partial);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrFilesChanged));
  EXPECT_EQ(refused.error().message(),
            "core: files changed after our write; confirmation required");
  EXPECT_EQ(partial.Edited, std::vector<std::string>{p.ClaudeSettings()});
  EXPECT_EQ(snapshot(home.root()), before);

  auto r = p.Restore(true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->BackupUsed);
  EXPECT_EQ(r->Edited, std::vector<std::string>{p.ClaudeSettings()});
  EXPECT_EQ(r->Cleared, (std::vector<std::string>{p.ClaudeSettings(), p.CodexConfig(), p.Zshrc()}));
  EXPECT_EQ(readFile(p.ClaudeSettings()), "{\n  \"theme\": \"dark\"\n}\n");
  EXPECT_FALSE(exists(p.CodexConfig()));
  // The copy no longer matches: the file stays as cleared and the copy stays.
  EXPECT_EQ(readFile(p.Zshrc()), "mine\n");
  EXPECT_EQ(readFile(p.Zshrc() + ".quorvantix.bak"), "tampered\n");
  EXPECT_FALSE(exists(p.manifestPath()));
}

// What the user changes while connected stays after the restore, and nothing
// of the engine's does; the user's own values that the engine's write had
// covered come back from the copy. An edit that no longer parses cannot be
// taken apart: the user's version comes back whole and the edit is kept
// beside it.
TEST(Restore, EditsMadeWhileConnectedAreKept) {
  const std::string mySettings =
      "{\"theme\":\"dark\",\"env\":{\"FOO\":\"x\",\"DISABLE_TELEMETRY\":\"1\","
      "\"ANTHROPIC_BASE_URL\":\"https://my.gateway\"}}";
  const std::string myConfig = "model_provider = \"openai\"\nmodel = \"o3\"\n";
  const std::string myBashrc = "# from skel\n";
  auto append = [](const std::string& path, const std::string& more) {
    writeFile(path, readFile(path) + more, fileMode(path));
  };
  const struct {
    const char* name;
    std::function<void(const Paths&)> edit;
    std::string file;                // the edited file, relative to the home
    std::vector<std::string> holds;  // texts the restored file holds
    std::string whole;               // the restored file's bytes, when they are the user's
    bool keptCopy;                   // the edited version is kept beside it
  } cases[] = {
      // Where the genuine codex mcp add puts it: after the last table, which
      // is ours, so before our end marker.
      {"an MCP server added to config.toml",
       [&](const Paths& p) {
         std::string text = readFile(p.CodexConfig());
         text.insert(text.find(kProviderEnd),
                     "\n[mcp_servers.fs]\ncommand = \"npx\"\nargs = [\"-y\", \"fs\"]\n");
         writeFile(p.CodexConfig(), text, 0600);
       },
       ".codex/config.toml",
       {"[mcp_servers.fs]", "model_provider = \"openai\"", "model = \"o3\""},
       "",
       false},
      {"a permission rule added to settings.json",
       [](const Paths& p) {
         std::string text = readFile(p.ClaudeSettings());
         text.insert(text.rfind('}'), ",\"permissions\":{\"allow\":[\"Bash(ls)\"]}");
         writeFile(p.ClaudeSettings(), text, 0600);
       },
       ".claude/settings.json",
       {"\"Bash(ls)\"", "\"theme\": \"dark\"", "\"FOO\": \"x\"", "\"DISABLE_TELEMETRY\": \"1\"",
        "\"ANTHROPIC_BASE_URL\": \"https://my.gateway\""},
       "",
       false},
      {"a line added to .bashrc",
       [&](const Paths& p) { append(p.Bashrc(), "alias g=git\n"); },
       ".bashrc",
       {"# from skel\n", "alias g=git\n"},
       "",
       false},
      {"settings.json that no longer parses",
       [](const Paths& p) {
         writeFile(p.ClaudeSettings(), readFile(p.ClaudeSettings()) + ",", 0600);
       },
       ".claude/settings.json",
       {},
       mySettings,
       true},
      {"config.toml that no longer parses",
       [&](const Paths& p) { append(p.CodexConfig(), "[broken\n"); },
       ".codex/config.toml",
       {},
       myConfig,
       true},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    writeFile(p.ClaudeSettings(), mySettings, 0644);
    writeFile(p.CodexConfig(), myConfig, 0644);
    writeFile(p.Bashrc(), myBashrc, 0644);
    connectAndChangeModels(p, "/bin/bash");
    c.edit(p);
    const std::string edited = readFile(home.path(c.file));
    if (c.name == std::string("an MCP server added to config.toml")) {
      // A model switch after the edit writes the file again and carries the
      // edit on; the restore still keeps it.
      ASSERT_TRUE(p.WriteCodex({.Origin = "https://relay.example",
                                .Secret = "sk-codex",
                                .Model = "gpt-b",
                                .ExplicitModel = true,
                                .Shell = "/bin/bash"}));
    }

    auto r = p.Restore(true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Edited, std::vector<std::string>{home.path(c.file)}) << c.name;
    const std::string after = readFile(home.path(c.file));
    for (const auto& text : c.holds) {
      EXPECT_NE(after.find(text), std::string::npos) << c.name << ": no " << text << "\n" << after;
    }
    if (!c.whole.empty()) {
      EXPECT_EQ(after, c.whole) << c.name;
    }
    // Nothing of ours in any file of the home but the kept copy.
    const std::string copy = home.path(c.file) + ".quorvantix.edited";
    for (const auto& [rel, e] : snapshot(home.root())) {
      if (home.path(rel) == copy) continue;
      for (const char* ours : {"sk-claude", "sk-codex", "quorvantix", "relay.example"}) {
        EXPECT_EQ(e.data.find(ours), std::string::npos) << c.name << ": " << ours << " in " << rel;
      }
    }
    if (c.keptCopy) {
      EXPECT_EQ(r->KeptEdited, std::vector<std::string>{copy}) << c.name;
      EXPECT_EQ(readFile(copy), edited) << c.name;
      EXPECT_EQ(fileMode(copy), 0600u) << c.name;
    } else {
      EXPECT_TRUE(r->KeptEdited.empty()) << c.name;
      EXPECT_FALSE(exists(copy)) << c.name;
    }
    if (c.file == ".codex/config.toml") {
      EXPECT_NO_THROW((void)toml::parse(after)) << c.name;
    }
    // The other files are the user's bytes and no copy of ours is left.
    if (c.file != ".claude/settings.json") {
      EXPECT_EQ(readFile(p.ClaudeSettings()), mySettings);
    }
    if (c.file != ".bashrc") {
      EXPECT_EQ(readFile(p.Bashrc()), myBashrc) << c.name;
    }
    for (const auto& f : {p.ClaudeSettings(), p.CodexConfig(), p.Bashrc()})
      EXPECT_FALSE(exists(f + ".quorvantix.bak")) << c.name << ": " << f;
    EXPECT_FALSE(exists(p.manifestPath())) << c.name;
  }

  // A settings.json the engine made that no longer parses goes, kept beside.
  TempHome home;
  Paths p{home.root()};
  ASSERT_TRUE(p.WriteClaude({.Origin = "https://relay.example", .Secret = "sk-claude"}));
  writeFile(p.ClaudeSettings(), "{\"theme\":", 0600);
  auto r = p.Restore(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(exists(p.ClaudeSettings()));
  EXPECT_EQ(readFile(p.ClaudeSettings() + ".quorvantix.edited"), "{\"theme\":");
  EXPECT_EQ(r->KeptEdited, std::vector<std::string>{p.ClaudeSettings() + ".quorvantix.edited"});
}

// A kill between a write and its record leaves the engine's new text, not an
// edit of the user's: it counts as unchanged and the user's bytes come back.
TEST(Restore, AWriteKilledBeforeItsRecordIsNoEdit) {
  TempHome home;
  Paths p{home.root()};
  const std::string mine = "{\"theme\":\"dark\",   \"n\": 1.50}";
  writeFile(p.ClaudeSettings(), mine, 0644);
  ASSERT_TRUE(p.WriteClaude({.Origin = "https://relay.example", .Secret = "sk-claude"}));
  const std::string next = readFile(p.ClaudeSettings()) + " ";
  {
    auto m = p.loadManifest().value();
    ASSERT_TRUE(m.intendWrite(p.ClaudeSettings(), next));
  }
  writeFile(p.ClaudeSettings(), next, 0600);
  EXPECT_TRUE(p.EditedSinceWrite().value().empty());
  auto r = p.Restore(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Edited.empty());
  EXPECT_EQ(readFile(p.ClaudeSettings()), mine);
}

// A file that cannot be replaced (immutable, or in a folder that takes no new
// files) is named in the user's words before anything of that agent is
// switched, and a restore that finds it as it was does not write it.
TEST(LockedFiles, NamedBeforeAnythingIsSwitchedAndNoRestoreFailure) {
  const struct {
    const char* name;
    std::string locked;  // relative to the home: the file or folder made immutable
    bool codex;
    std::string named;
  } cases[] = {
      {"settings.json locked", ".claude/settings.json", false, "~/.claude/settings.json"},
      {"settings.json linked into a folder that takes no new files", "store", false,
       "~/.claude/settings.json"},
      {".bashrc locked", ".bashrc", true, "~/.bashrc"},
      {"config.toml locked", ".codex/config.toml", true, "~/.codex/config.toml"},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    writeFile(p.CodexConfig(), "model = \"o3\"\n", 0644);
    writeFile(p.Bashrc(), "# from skel\n", 0644);
    writeFile(home.path("store/settings.json"), "{\"theme\":\"dark\"}", 0444);
    std::filesystem::create_directories(home.path(".claude"));
    std::filesystem::create_symlink(home.path("store/settings.json"), p.ClaudeSettings());
    const Tree before = snapshot(home.root());
    ImmutableFile lock(home.path(c.locked));
    if (!lock.locked()) {
      if (qv::testing::runningInCI()) FAIL() << lock.reason();
      GTEST_SKIP() << lock.reason();
    }
    Status written =
        c.codex
            ? p.WriteCodex(
                  {.Origin = "https://relay.example", .Secret = "sk-codex", .Shell = "/bin/bash"})
            : p.WriteClaude({.Origin = "https://relay.example", .Secret = "sk-claude"});
    ASSERT_FALSE(written) << c.name;
    EXPECT_TRUE(written.error().is(ErrFileLocked)) << c.name;
    EXPECT_NE(written.error().message().find(c.named), std::string::npos)
        << c.name << ": " << written.error().message();
    EXPECT_EQ(written.error().message().find(home.root()), std::string::npos) << c.name;
    EXPECT_EQ(snapshot(home.root()), before) << c.name;

    // An earlier attempt that got as far as the copy: the file is the user's
    // still, so the restore leaves it and succeeds.
    auto m = p.loadManifest().value();
    ASSERT_TRUE(m.backupOnce(c.codex ? p.CodexConfig() : p.ClaudeSettings())) << c.name;
    if (c.codex) {
      ASSERT_TRUE(m.backupOnce(p.Bashrc())) << c.name;
    }
    auto r = p.Restore(true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(snapshot(home.root()), before) << c.name;
  }
}

TEST(Restore, FailureMidwayThenAgain) {
  TempHome home;
  Paths p{home.root()};
  writeFile(p.Zshrc(), "mine\n", 0644);
  ASSERT_TRUE(p.WriteClaude({.Origin = "https://relay.example", .Secret = "sk-1"}));
  ASSERT_TRUE(p.WriteCodex({.Origin = "https://relay.example", .Secret = "sk-1", .Shell = "zsh"}));

  // config.toml, which the engine created, has become a folder: handling it
  // fails, and the files before and after it are handled all the same.
  std::filesystem::remove(p.CodexConfig());
  std::filesystem::create_directories(p.CodexConfig() + "/inner");
  RestoreResult first;
  auto failed = p.Restore(true, first);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find(p.CodexConfig()), std::string::npos);
  EXPECT_EQ(first.Left, std::vector<std::string>{p.CodexConfig()});
  EXPECT_EQ(first.Cleared, std::vector<std::string>{p.ClaudeSettings()});
  EXPECT_EQ(first.Restored, std::vector<std::string>{p.Zshrc()});
  EXPECT_FALSE(exists(p.ClaudeSettings()));
  EXPECT_EQ(readFile(p.Zshrc()), "mine\n");
  EXPECT_FALSE(exists(p.CodexEnv()));
  // Only the file left is kept for the next try.
  EXPECT_EQ(p.loadManifest().value().keys(), std::vector<std::string>{".codex/config.toml"});

  std::filesystem::remove_all(p.CodexConfig());
  auto r = p.Restore(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Cleared, std::vector<std::string>{p.CodexConfig()});
  EXPECT_TRUE(r->Restored.empty());
  EXPECT_EQ(readFile(p.Zshrc()), "mine\n");
  EXPECT_EQ(fileMode(p.Zshrc()), 0644u);
  EXPECT_FALSE(exists(p.Zshrc() + ".quorvantix.bak"));
  EXPECT_FALSE(exists(p.manifestPath()));

  // A second Restore finds no manifest, still clears, and reports nothing.
  writeFile(p.ClaudeSettings(), "{\"env\":{\"DISABLE_TELEMETRY\":\"1\",\"X\":2},\"a\":[]}", 0644);
  auto again = p.Restore(true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Files.empty());
  EXPECT_FALSE(again->BackupUsed);
  EXPECT_EQ(readFile(p.ClaudeSettings()), "{\n  \"env\": {\n    \"X\": 2\n  },\n  \"a\": []\n}\n");
  EXPECT_EQ(fileMode(p.ClaudeSettings()), 0644u);
}

TEST(Clear, WithoutManifestTakesOutEverythingMarked) {
  TempHome home;
  Paths p{home.root()};
  writeFile(p.ClaudeSettings(),
            "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"sk\",\"ANTHROPIC_API_KEY\":\"k\"},\"x\":1}",
            0644);
  writeFile(
      p.CodexConfig(),
      "model_provider = \"quorvantix\"\nmodel = \"m\" # quorvantix-model\n"
      "model_catalog_json = \"/c\" # quorvantix-catalog\nuser = 1\n\n"
      "# quorvantix-provider-start\n[model_providers.quorvantix]\n# quorvantix-provider-end\n",
      0640);
  const std::string block = renderRC("");
  writeFile(p.Zshrc(), "a\n\n" + block, 0644);
  writeFile(p.Bashrc(), "b\n\n" + block + "c\n", 0600);
  for (const auto& f : {p.CodexEnv(), p.CodexCatalog(), joinPath(p.Dir(), "model-prefs.json"),
                        p.Stamp(), p.ErrorLog()}) {
    writeFile(f, "x", 0600);
  }
  writeFile(joinPath(p.Dir(), "tools/keep"), "tool", 0600);

  ASSERT_TRUE(p.Clear());
  EXPECT_EQ(readFile(p.ClaudeSettings()), "{\n  \"x\": 1\n}\n");
  EXPECT_EQ(fileMode(p.ClaudeSettings()), 0644u);
  EXPECT_EQ(readFile(p.CodexConfig()), "user = 1\n");
  EXPECT_EQ(fileMode(p.CodexConfig()), 0640u);
  EXPECT_EQ(readFile(p.Zshrc()), "a\n");
  EXPECT_EQ(readFile(p.Bashrc()), "b\n\nc\n");
  EXPECT_EQ(dirEntries(p.Dir()), std::vector<std::string>{"tools"});  // other files stay
}

TEST(Clear, StripMarkedFileTable) {
  const struct {
    const char* name;
    std::string before;
    bool codex;
    std::string want;  // empty: the file is not rewritten at all
  } cases[] = {
      {"user's own unmarked provider line", "model_provider = \"quorvantix\"\n", true, "\n"},
      {"only the end marker", "x\n# quorvantix-connection-end\n", false, ""},
      {"start marker with trailing blank", "# quorvantix-connection-start \nx\n", false, ""},
      {"no end marker: everything from start", "a\n# quorvantix-connection-start\nb\n", false,
       "a\n"},
      {"only engine lines", "# quorvantix-connection-start\n# quorvantix-connection-end\n", false,
       "\n"},
      {"marked lines in codex mode only", "model = \"m\" # quorvantix-model\n", false, ""},
  };
  for (const auto& c : cases) {
    TempHome home;
    const std::string f = home.path("f");
    writeFile(f, c.before, 0604);
    struct stat st0 {};
    ::stat(f.c_str(), &st0);
    const char* start = c.codex ? kProviderStart : kConnectionStart;
    const char* end = c.codex ? kProviderEnd : kConnectionEnd;
    ASSERT_TRUE(stripMarkedFile(Paths{home.root()}, f, start, end, c.codex)) << c.name;
    struct stat st1 {};
    ::stat(f.c_str(), &st1);
    if (c.want.empty()) {
      EXPECT_EQ(st0.st_ino, st1.st_ino) << c.name << ": rewritten";
      EXPECT_EQ(readFile(f), c.before) << c.name;
    } else {
      EXPECT_EQ(readFile(f), c.want) << c.name;
      EXPECT_EQ(fileMode(f), 0604u) << c.name;
    }
  }
  TempHome home;
  ASSERT_TRUE(stripMarkedFile(Paths{home.root()}, home.path("missing"), kProviderStart,
                              kProviderEnd, true));
  std::filesystem::create_directory(home.path("dir"));
  ASSERT_TRUE(
      stripMarkedFile(Paths{home.root()}, home.path("dir"), kProviderStart, kProviderEnd, true));
}

TEST(Clear, UnreadableSettingsNeverStopsTheOtherFiles) {
  TempHome home;
  Paths p{home.root()};
  writeFile(p.ClaudeSettings(), "{broken", 0600);
  writeFile(p.Zshrc(), "a\n\n" + renderRC(""), 0644);
  writeFile(p.CodexEnv(), "export QUORVANTIX_CODEX_KEY='sk'\n", 0600);
  auto r = p.Clear();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(p.ClaudeSettings()), std::string::npos);
  EXPECT_EQ(readFile(p.ClaudeSettings()), "{broken");
  EXPECT_EQ(readFile(p.Zshrc()), "a\n");
  EXPECT_FALSE(exists(p.CodexEnv()));
  // With a manifest that lists only other files, settings.json is left alone.
  writeFile(p.manifestPath(), "# h\n.zshrc\t0\t-\t-\n", 0600);
  ASSERT_TRUE(p.Clear());
  EXPECT_EQ(readFile(p.ClaudeSettings()), "{broken");
}

// Files that cannot be cleared or put back: every other file is restored, the
// key leaves the disk, and only then does the restore fail, naming the file.
TEST(Restore, OneBadFileNeverBlocksTheOthers) {
  const struct {
    const char* name;
    // Spoils settings.json after the connection; empty when it stays good.
    std::function<void(const TempHome&, const Paths&)> spoil;
    bool settingsLeft;
  } cases[] = {
      {"settings.json no longer parses, the user's copy still puts it back",
       [](const TempHome&, const Paths& p) { writeFile(p.ClaudeSettings(), "{broken", 0600); },
       false},
      {"settings.json links into a place that cannot be written",
       [](const TempHome& h, const Paths& p) {
         writeFile(h.path("blocker"), "a file, not a folder\n", 0644);
         std::filesystem::remove(p.ClaudeSettings());
         std::filesystem::create_symlink(h.path("blocker/settings.json"), p.ClaudeSettings());
       },
       true},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    writeFile(p.ClaudeSettings(), "{\"theme\": \"dark\"}", 0644);
    writeFile(p.CodexConfig(), "model = \"o3\"\n", 0644);
    writeFile(p.Zshrc(), "mine\n", 0644);
    connectAndChangeModels(p, "/bin/zsh");
    c.spoil(home, p);

    RestoreResult r;
    auto st = p.Restore(true, r);
    EXPECT_EQ(readFile(p.CodexConfig()), "model = \"o3\"\n") << c.name;
    EXPECT_EQ(readFile(p.Zshrc()), "mine\n") << c.name;
    EXPECT_FALSE(exists(p.CodexEnv())) << c.name;
    EXPECT_FALSE(exists(p.Stamp())) << c.name;
    if (!c.settingsLeft) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(readFile(p.ClaudeSettings()), "{\"theme\": \"dark\"}") << c.name;
      EXPECT_FALSE(exists(p.manifestPath())) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(p.ClaudeSettings()), std::string::npos) << c.name;
    EXPECT_EQ(r.Left.back(), p.ClaudeSettings()) << c.name;
    EXPECT_EQ(r.Restored, (std::vector<std::string>{p.CodexConfig(), p.Zshrc()})) << c.name;
    // The user's copy and its entry stay for a later try.
    EXPECT_EQ(readFile(p.ClaudeSettings() + ".quorvantix.bak"), "{\"theme\": \"dark\"}");
    EXPECT_EQ(p.loadManifest().value().keys(), std::vector<std::string>{".claude/settings.json"});
  }
}

// The engine died after the manifest named the copy and before the copy was
// made: the file is still the user's own, and the restore leaves its bytes.
TEST(Restore, FileStillTheUsersVersionKeepsItsBytes) {
  TempHome home;
  Paths p{home.root()};
  const std::string mine = "{\"theme\":\"dark\",   \"n\": 1.50}";
  writeFile(p.ClaudeSettings(), mine, 0644);
  {
    auto m = p.loadManifest().value();
    ASSERT_TRUE(m.backupOnce(p.ClaudeSettings()));
  }
  std::filesystem::remove(p.ClaudeSettings() + ".quorvantix.bak");
  ASSERT_TRUE(p.Restore(true));
  EXPECT_EQ(readFile(p.ClaudeSettings()), mine);
  EXPECT_FALSE(exists(p.manifestPath()));
}

TEST(Restore, RemovesTemporaryFilesAKilledWriteLeft) {
  TempHome home;
  Paths p{home.root()};
  writeFile(p.Zshrc(), "mine\n", 0644);
  std::filesystem::create_directories(home.path("dots"));
  writeFile(home.path("dots/settings.json"), "{}", 0644);
  std::filesystem::create_directories(home.path(".claude"));
  std::filesystem::create_symlink("../dots/settings.json", p.ClaudeSettings());
  connectAndChangeModels(p, "/bin/zsh");
  const std::vector<std::string> stale = {
      home.path(".quorvantix.tmp.1"),          home.path(".claude/.quorvantix.tmp.22"),
      home.path(".codex/.quorvantix.tmp.333"), home.path(".quorvantix/.quorvantix.tmp.4"),
      home.path("dots/.quorvantix.tmp.55"),    home.path(".quorvantix/mcp/.quorvantix.tmp.6"),
  };
  for (const auto& f : stale) writeFile(f, "export QUORVANTIX_CODEX_KEY='sk-codex'\n", 0600);
  // Names that are not ours stay.
  writeFile(home.path(".quorvantix.tmp.notes"), "mine", 0644);
  writeFile(home.path("dots/.settings.json.swp"), "mine", 0644);

  ASSERT_TRUE(p.Restore(true));
  for (const auto& f : stale) EXPECT_FALSE(exists(f)) << f;
  EXPECT_TRUE(exists(home.path(".quorvantix.tmp.notes")));
  EXPECT_TRUE(exists(home.path("dots/.settings.json.swp")));
}

TEST(RemoveIfLeftEmpty, Table) {
  const struct {
    std::string content;
    bool removed;
  } cases[] = {
      {"", true}, {"\n", true}, {"{}\n", true}, {"{}", false}, {"\n\n", false}, {" ", false},
  };
  for (const auto& c : cases) {
    TempHome home;
    writeFile(home.path("f"), c.content, 0600);
    ASSERT_TRUE(removeIfLeftEmpty(home.path("f")));
    EXPECT_EQ(!exists(home.path("f")), c.removed) << "[" << c.content << "]";
  }
  TempHome home;
  EXPECT_TRUE(removeIfLeftEmpty(home.path("missing")));
}

TEST(WriteStamp, ExactLineAndErrorLogRemoved) {
  TempHome home;
  Paths p{home.root()};
  writeFile(p.ErrorLog(), "old failure", 0600);
  ASSERT_TRUE(p.WriteStamp("codex", "installed"));
  EXPECT_EQ(readFile(p.Stamp()),
            "{\"assistant\":\"codex\",\"cli\":\"installed\",\"connection\":\"ok\"}\n");
  EXPECT_EQ(fileMode(p.Stamp()), 0600u);
  EXPECT_FALSE(exists(p.ErrorLog()));
  // Odd words still give one well-formed JSON line.
  ASSERT_TRUE(p.WriteStamp("a\"b", "c\nd"));
  EXPECT_EQ(readFile(p.Stamp()),
            "{\"assistant\":\"a\\\"b\",\"cli\":\"c\\nd\",\"connection\":\"ok\"}\n");
}

}  // namespace
}  // namespace qv::core
