#include "core/backup.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "core/core_test_util.h"

namespace qv::core {
namespace {

TEST(Manifest, BackupOnceRecordsTheUsersVersion) {
  TempHome home;
  Paths p{home.root()};
  writeFile(p.Zshrc(), "export A=1\n", 0644);
  // A backup copy left over from an earlier connection stands for the user's
  // version: it is adopted, not overwritten by the current file.
  writeFile(p.Bashrc(), "engine-written\n", 0600);
  writeFile(p.Bashrc() + ".quorvantix.bak", "users own\n", 0640);

  auto m = p.loadManifest();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->backupOnce(p.Zshrc()));
  ASSERT_TRUE(m->backupOnce(p.Bashrc()));
  ASSERT_TRUE(m->backupOnce(p.ClaudeSettings()));  // missing file

  EXPECT_EQ(readFile(p.Zshrc() + ".quorvantix.bak"), "export A=1\n");
  EXPECT_EQ(fileMode(p.Zshrc() + ".quorvantix.bak"), 0644u);
  EXPECT_EQ(readFile(p.Bashrc() + ".quorvantix.bak"), "users own\n");
  EXPECT_FALSE(exists(p.ClaudeSettings() + ".quorvantix.bak"));

  // The entry is saved at once; nothing is written yet.
  EXPECT_EQ(readFile(p.manifestPath()),
            "# quorvantix backup manifest v1\n"
            ".bashrc\t1\t" +
                sha256Hex("users own\n") +
                "\t-\n"
                ".claude/settings.json\t0\t-\t-\n"
                ".zshrc\t1\t" +
                sha256Hex("export A=1\n") + "\t-\n");
  EXPECT_EQ(fileMode(p.manifestPath()), 0600u);

  // Writes change only Written; a second backupOnce keeps the first copy.
  writeFile(p.Zshrc(), "export A=1\n# block\n", 0644);
  ASSERT_TRUE(m->recordWrite(p.Zshrc()));
  writeFile(p.Zshrc(), "export A=1\n# block v2\n", 0644);
  ASSERT_TRUE(m->backupOnce(p.Zshrc()));
  ASSERT_TRUE(m->recordWrite(p.Zshrc()));
  EXPECT_EQ(readFile(p.Zshrc() + ".quorvantix.bak"), "export A=1\n");
  auto again = p.loadManifest();
  ASSERT_TRUE(again);
  const BackupEntry& e = again->Files.at(".zshrc");
  EXPECT_TRUE(e.HadOriginal);
  EXPECT_EQ(e.Original, sha256Hex("export A=1\n"));
  EXPECT_EQ(e.Written, sha256Hex("export A=1\n# block v2\n"));
  EXPECT_EQ(again->keys(),
            (std::vector<std::string>{".bashrc", ".claude/settings.json", ".zshrc"}));
}

TEST(Manifest, EditedListsChangedAndDeletedFiles) {
  TempHome home;
  Paths p{home.root()};
  writeFile(p.Zshrc(), "a\n", 0644);
  writeFile(p.Bashrc(), "b\n", 0644);
  writeFile(p.CodexConfig(), "c\n", 0600);
  auto m = p.loadManifest();
  ASSERT_TRUE(m);
  for (const auto& f : {p.Zshrc(), p.Bashrc(), p.CodexConfig()}) {
    ASSERT_TRUE(m->backupOnce(f));
    ASSERT_TRUE(m->recordWrite(f));
  }
  ASSERT_TRUE(m->backupOnce(p.ClaudeSettings()));  // Written stays "-"
  EXPECT_TRUE(p.EditedSinceWrite().value().empty());

  writeFile(p.Bashrc(), "b changed\n", 0644);
  std::filesystem::remove(p.CodexConfig());
  writeFile(p.ClaudeSettings(), "{}\n", 0600);  // never recorded: not edited
  EXPECT_EQ(p.EditedSinceWrite().value(), (std::vector<std::string>{p.Bashrc(), p.CodexConfig()}));
}

TEST(Manifest, LoadTable) {
  const struct {
    std::string text;
    bool ok;
    std::size_t entries;
  } cases[] = {
      {"", true, 0},
      {"# quorvantix backup manifest v1\n", true, 0},
      {"# quorvantix backup manifest v9\n\n# note\n\n", true, 0},
      {"# h\n.zshrc\t1\tabc\t-\n", true, 1},
      {"# h\n.zshrc\t1\tabc\t-\n.zshrc\t0\t-\tdef\n", true, 1},
      {"# h\n.zshrc\t1\tabc\n", false, 0},
      {"# h\n.zshrc\t1\tabc\t-\textra\n", false, 0},
      {"# h\n.zshrc 1 abc -\n", false, 0},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    writeFile(p.manifestPath(), c.text, 0600);
    auto m = p.loadManifest();
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(m->Files.size(), c.entries) << c.text;
    } else {
      EXPECT_TRUE(m.error().is(ErrConfigUnreadable));
      EXPECT_EQ(m.error().message(), "core: config file unreadable");
      EXPECT_FALSE(p.EditedSinceWrite());
    }
  }
  // A repeated key: the later line wins; "-" is an empty hash; other text is
  // taken as it stands.
  TempHome home;
  Paths p{home.root()};
  writeFile(p.manifestPath(), "# h\n.zshrc\t1\tabc\t-\n.zshrc\t0\t-\tdef\n/abs/f\tyes\tX\tY\n",
            0600);
  auto m = p.loadManifest().value();
  EXPECT_FALSE(m.Files.at(".zshrc").HadOriginal);
  EXPECT_EQ(m.Files.at(".zshrc").Original, "");
  EXPECT_EQ(m.Files.at(".zshrc").Written, "def");
  EXPECT_FALSE(m.Files.at("/abs/f").HadOriginal);
  EXPECT_EQ(m.abs("/abs/f"), "/abs/f");
  EXPECT_EQ(m.abs(".zshrc"), p.Zshrc());

  // Saving with no entries deletes the file.
  m.Files.clear();
  ASSERT_TRUE(m.save());
  EXPECT_FALSE(exists(p.manifestPath()));
  ASSERT_TRUE(m.save());
}

TEST(Manifest, KeysAreRelativeToHome) {
  Manifest m("/h/.quorvantix/backup-manifest.tsv", "/h/");
  EXPECT_EQ(m.key("/h/.zshrc"), ".zshrc");
  EXPECT_EQ(m.key("/h/.claude/settings.json"), ".claude/settings.json");
  EXPECT_EQ(m.key("/other/x"), "../other/x");
  EXPECT_EQ(m.key("relative/x"), "relative/x");  // no relative path: the path itself
  EXPECT_EQ(relPath("a/b", "a/c").value(), "../c");
  EXPECT_FALSE(relPath("../a", "b"));
}

TEST(Manifest, BackupFailuresRecordNothing) {
  TempHome home;
  Paths p{home.root()};
  // A managed path that cannot be looked at (a file where a folder should be).
  writeFile(home.path(".codex"), "not a folder", 0600);
  auto m = p.loadManifest().value();
  EXPECT_FALSE(m.backupOnce(p.CodexConfig()));
  EXPECT_TRUE(m.Files.empty());
  EXPECT_FALSE(exists(p.manifestPath()));
  // A folder where the file should be is not a regular file: nothing to copy.
  std::filesystem::create_directories(p.ClaudeSettings());
  ASSERT_TRUE(m.backupOnce(p.ClaudeSettings()));
  EXPECT_FALSE(m.Files.at(".claude/settings.json").HadOriginal);
}

// The manifest names a copy before the copy is made. A crash between the two
// leaves an entry without its copy: the next write makes the copy while the
// file is still the recorded version, and a restore then gives the user's
// bytes back.
TEST(Manifest, EntryWhoseCopyWasNeverMadeGetsItOnTheNextWrite) {
  TempHome home;
  Paths p{home.root()};
  const std::string mine = "export A=1\n";
  CodexOpts codexOpts;
  codexOpts.Origin = "https://relay.example";
  codexOpts.Secret = "sk-1";
  codexOpts.Shell = "zsh";
  writeFile(p.Zshrc(), mine, 0640);
  {
    auto m = p.loadManifest().value();
    ASSERT_TRUE(m.backupOnce(p.Zshrc()));
  }
  std::filesystem::remove(p.Zshrc() + ".quorvantix.bak");  // as if killed before the copy

  ASSERT_TRUE(p.WriteCodex(codexOpts));
  EXPECT_EQ(readFile(p.Zshrc() + ".quorvantix.bak"), mine);
  EXPECT_EQ(fileMode(p.Zshrc() + ".quorvantix.bak"), 0640u);
  ASSERT_TRUE(p.Restore(true));
  EXPECT_EQ(readFile(p.Zshrc()), mine);

  // Once the file has changed, no copy is made up from it.
  writeFile(p.Zshrc(), mine, 0640);
  {
    auto m = p.loadManifest().value();
    ASSERT_TRUE(m.backupOnce(p.Zshrc()));
  }
  std::filesystem::remove(p.Zshrc() + ".quorvantix.bak");
  writeFile(p.Zshrc(), "export A=2\n", 0640);
  ASSERT_TRUE(p.WriteCodex(codexOpts));
  EXPECT_FALSE(exists(p.Zshrc() + ".quorvantix.bak"));
}

}  // namespace
}  // namespace qv::core
