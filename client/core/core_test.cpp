#include "core/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/build_config.h"
#include "core/core_test_util.h"
#include "core/writers.h"

namespace qv::core {
namespace {

TEST(NormalizeOrigin, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: ErrBadInput
  };
  const std::string service = build::kServiceOrigin;
  const Case cases[] = {
      {"", service},
      {" \t\n", service},
      {"https://relay.example", "https://relay.example"},
      {"  https://relay.example/  ", "https://relay.example"},
      {"https://relay.example/v1", "https://relay.example"},
      {"https://relay.example/v1/", "https://relay.example"},
      {"https://relay.example//", "https://relay.example/"},
      {"https://relay.example/v1//", "https://relay.example/v1/"},
      {"https://relay.example//v1", "https://relay.example/"},
      {"http://127.0.0.1:47380", "http://127.0.0.1:47380"},
      {"\u3000https://relay.example\u00a0", "https://relay.example"},
      {"HTTPS://relay.example", ""},
      {"ftp://relay.example", ""},
      {"relay.example", ""},
      {"http://", ""},
      {"https://relay .example", ""},
      {"https://relay.example/'x", ""},
      {"https://relay.example/\"x", ""},
      {"https://relay.example/\\x", ""},
      {"https://relay.example/\rx", ""},
      {"https://relay.example/\vx", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeOrigin(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().is(ErrBadInput));
      EXPECT_EQ(got.error().message(), "core: bad input");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(CheckSecret, Table) {
  const struct {
    std::string key;
    bool ok;
  } cases[] = {
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"sk-AZaz09._~+/=-", true},
      {" sk-abc", false},
      {"sk-abc ", false},
      {"sk-abc\n", false},
      {"sk'abc", false},
      {"sk$abc", false},
      {"sk-\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkSecret(c.key).has_value(), c.ok) << c.key;
  }
}

TEST(CheckModel, TrimsAndChecks) {
  EXPECT_EQ(checkModel("  gpt-5.6-sol\t").value(), "gpt-5.6-sol");
  EXPECT_EQ(checkModel("claude:opus_4.1").value(), "claude:opus_4.1");
  EXPECT_EQ(checkModel("   ").value(), "");
  EXPECT_FALSE(checkModel("gpt 5"));
  EXPECT_FALSE(checkModel("gpt\"5"));
  EXPECT_TRUE(checkModel("gpt/5").error().is(ErrBadInput));
}

TEST(Paths, RCForAndJoins) {
  Paths p{"/home/u/"};
  const struct {
    std::string shell;
    std::string want;
  } cases[] = {
      {"/bin/zsh", "/home/u/.zshrc"},
      {"/bin/zsh/", "/home/u/.zshrc"},
      {"zsh", "/home/u/.zshrc"},
      {"", "/home/u/.bashrc"},
      {"/bin/bash", "/home/u/.bashrc"},
      {"/bin/sh", "/home/u/.bashrc"},
      {"/usr/local/bin/zsh5", "/home/u/.bashrc"},
      {"/", "/home/u/.bashrc"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.RCFor(c.shell), c.want) << c.shell;

  EXPECT_EQ(p.Dir(), "/home/u/.quorvantix");
  EXPECT_EQ(p.manifestPath(), "/home/u/.quorvantix/backup-manifest.tsv");
  EXPECT_EQ(p.CodexEnv(), "/home/u/.quorvantix/codex.env");
  EXPECT_EQ(p.CodexCatalog(), "/home/u/.quorvantix/codex-catalog.json");
  EXPECT_EQ(p.Stamp(), "/home/u/.quorvantix/install-stamp.json");
  EXPECT_EQ(p.ErrorLog(), "/home/u/.quorvantix/install-error.log");
  EXPECT_EQ(p.ClaudeSettings(), "/home/u/.claude/settings.json");
  EXPECT_EQ(p.CodexConfig(), "/home/u/.codex/config.toml");
  EXPECT_EQ(Paths{"/a/./b/../c"}.Zshrc(), "/a/c/.zshrc");
  EXPECT_EQ(cleanPath("a//b/../../.."), "..");
  EXPECT_EQ(cleanPath("/../x/"), "/x");
}

// Claude Code's state file is where the genuine tool (2.1) reads it: in the
// folder CLAUDE_CONFIG_DIR names when set, else beside the home's folders,
// and in either case the older name in Claude Code's folder while it is there.
TEST(Paths, ClaudeStateIsWhereClaudeCodeReadsIt) {
  const struct {
    std::string name;
    std::string claudeConfigDir;  // below the home; empty: not set
    std::string legacyIn;         // a .config.json in this folder below the home
    std::string want;             // below the home
  } cases[] = {
      {"neither", "", "", ".claude.json"},
      {"CLAUDE_CONFIG_DIR", "conf/claude", "", "conf/claude/.claude.json"},
      {"older name in ~/.claude", "", ".claude", ".claude/.config.json"},
      {"older name in CLAUDE_CONFIG_DIR", "conf/claude", "conf/claude", "conf/claude/.config.json"},
      {"older name elsewhere counts not", "conf/claude", ".claude", "conf/claude/.claude.json"},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (!c.legacyIn.empty()) writeFile(home.path(c.legacyIn + "/.config.json"), "{}", 0600);
    Paths p{home.root(), std::make_shared<const AgentFolders>(AgentDirs{
                             "", c.claudeConfigDir.empty() ? "" : home.path(c.claudeConfigDir)})};
    EXPECT_EQ(p.ClaudeState(), home.path(c.want)) << c.name;
  }
}

// Every writer of an engine holds a copy of its one Paths; a copy must take
// the same lock of a file, whichever way the path is written.
TEST(Paths, CopiesShareTheFileLocks) {
  const Paths engine{"/home/u"};
  const Paths copy = engine;
  std::lock_guard held(engine.fileLock("/home/u/.codex/config.toml"));
  std::thread other([&] {
    std::recursive_mutex& lock = copy.fileLock("/home/u/.codex/./config.toml");
    EXPECT_FALSE(lock.try_lock());
    std::recursive_mutex& another = copy.fileLock("/home/u/.codex/other.toml");
    EXPECT_TRUE(another.try_lock());
    another.unlock();
  });
  other.join();
}

TEST(AtomicWrite, ReplacesWithModeAndLeavesNoTemporary) {
  TempHome home;
  const std::string target = home.path("f.txt");
  writeFile(target, "old", 0644);

  ASSERT_TRUE(writeFileAtomic(target, "new content", 0640));
  EXPECT_EQ(readFile(target), "new content");
  EXPECT_EQ(fileMode(target), 0640u);
  EXPECT_EQ(dirEntries(home.root()), std::vector<std::string>{"f.txt"});

  // A missing folder fails; the target elsewhere is untouched and nothing is left behind.
  auto bad = writeFileAtomic(home.path("missing/f.txt"), "x", 0600);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("missing"), std::string::npos);

  // A folder in the way of the rename: the old target stays and the
  // temporary file is removed.
  std::filesystem::create_directory(home.path("d"));
  writeFile(home.path("d/inner"), "x", 0600);
  ASSERT_FALSE(writeFileAtomic(home.path("d"), "y", 0600));
  EXPECT_EQ(dirEntries(home.root()), (std::vector<std::string>{"d", "f.txt"}));
}

TEST(ReadText, MissingIsEmptyOtherFailuresReturned) {
  TempHome home;
  EXPECT_EQ(readText(home.path("nope")).value(), "");
  std::filesystem::create_directory(home.path("dir"));
  EXPECT_FALSE(readText(home.path("dir")));
  ASSERT_EQ(::mkfifo(home.path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(readText(home.path("fifo")));  // refused, not waited on
  writeFile(home.path("t"), std::string("a\0b\r\n", 5), 0600);
  EXPECT_EQ(readText(home.path("t")).value(), std::string("a\0b\r\n", 5));
}

TEST(LinePatterns, DotMatchesCarriageReturnAndOddBytes) {
  const auto& p = patterns();
  const struct {
    const RE2& re;
    std::string line;
    bool want;
  } cases[] = {
      {p.ourModel, "model = \"x\" # quorvantix-model", true},
      {p.ourModel, "model = \"x\"\r # quorvantix-model", true},
      {p.ourModel, "model = \"\xff\xfe\" # quorvantix-model", true},
      {p.ourModel, "model = \"x\" # quorvantix-model\r", false},
      {p.modelKey, "model_provider = \"x\"", false},
      {p.modelKey, "model\t= \"x\"", true},
      {p.ourProvider, "model_provider = \"quorvantix\" \r", true},
      {p.ourProvider, "model_provider = \"quorvantix\" # c", false},
      {p.tableHeader, "\v [profile]", true},
      {p.tableHeader, "x = [1]", false},
      {p.ourCatalog, "model_catalog_json = \"/p\" # quorvantix-catalog", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lineMatches(c.re, c.line), c.want) << c.line;
}

TEST(ResolveLink, FollowsChainsAndDanglingLinks) {
  TempHome home;
  std::filesystem::create_directory(home.path("dots"));
  writeFile(home.path("dots/zshrc"), "x", 0644);
  std::filesystem::create_symlink("dots/zshrc", home.path("mid"));
  std::filesystem::create_symlink(home.path("mid"), home.path(".zshrc"));
  EXPECT_EQ(resolveLink(home.path(".zshrc")), home.path("dots/zshrc"));
  std::filesystem::create_symlink("dots/none", home.path("dangling"));
  EXPECT_EQ(resolveLink(home.path("dangling")), home.path("dots/none"));
  EXPECT_EQ(resolveLink(home.path("dots/zshrc")), home.path("dots/zshrc"));

  // A relative link inside a linked folder counts from the folder that
  // really holds it: ~/.codex -> dotfiles/codex, and there config.toml ->
  // ../shared/config.toml means ~/dotfiles/shared/config.toml.
  writeFile(home.path("dotfiles/shared/config.toml"), "model = \"o3\"\n", 0644);
  std::filesystem::create_directories(home.path("dotfiles/codex"));
  std::filesystem::create_symlink("../shared/config.toml", home.path("dotfiles/codex/config.toml"));
  std::filesystem::create_symlink("dotfiles/codex", home.path(".codex"));
  EXPECT_EQ(resolveLink(home.path(".codex/config.toml")), home.path("dotfiles/shared/config.toml"));
  Paths p{home.root()};
  ASSERT_TRUE(p.WriteCodex({.Origin = "https://relay.example", .Secret = "sk-1", .Shell = "zsh"}));
  EXPECT_NE(readFile(home.path("dotfiles/shared/config.toml")).find("[model_providers.quorvantix]"),
            std::string::npos);
  EXPECT_FALSE(exists(home.path("shared")));
  ASSERT_TRUE(p.Restore(true));
  EXPECT_EQ(readFile(home.path("dotfiles/shared/config.toml")), "model = \"o3\"\n");
  EXPECT_TRUE(std::filesystem::is_symlink(home.path("dotfiles/codex/config.toml")));
}

}  // namespace
}  // namespace qv::core
