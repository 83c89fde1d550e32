#include "extensions/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "extensions/skills_internal.h"
#include "testing/test_files.h"

namespace qv::extensions {
namespace {

using core::Agent;

namespace fs = std::filesystem;
using qv::testing::fileTree;
using qv::testing::modeOf;
using qv::testing::readFile;
using qv::testing::writeFile;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SkillDirProblem, FirstRuleBrokenGivesItsMessage) {
  const std::string invalid = "文件夹名无效";
  const std::string dot = "以点开头的文件夹不会被助手读取";
  const std::string tooLong = "文件夹名太长（超过 64 个字）";
  const std::string chars = "文件夹名含有不能使用的字符";
  const std::string ending = "文件夹名不能以空格或点结尾";
  const std::string reserved = "这是 Windows 保留的名字";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"pdf-tools", ""},
      {"", invalid},
      {".", invalid},
      {"..", invalid},
      {"bad\xff", invalid},
      {".hidden", dot},
      {".quorvantix-new-foo", dot},  // every temporary name of the store
      {repeat("技", 64), ""},
      {repeat("技", 65), tooLong},
      {repeat("a", 65), tooLong},
      {"a/b", chars},
      {"a\\b", chars},
      {"a:b", chars},
      {"a*b", chars},
      {"a?b", chars},
      {"a\"b", chars},
      {"a<b", chars},
      {"a|b", chars},
      {std::string("a\0b", 3), chars},
      {"a\x7f", chars},
      {"a\xc2\x85", chars},  // U+0085, a C1 control
      {"a\xc2\xa0z", ""},    // U+00A0 is no control
      {"trailing ", ending},
      {"trailing.", ending},
      {"CON.md", reserved},
      {"Nul", reserved},
      {"com1.x", reserved},
      {"LPT9", reserved},
      {"com0", ""},
      {"com10", ""},
      {"console", ""},
      {"prn-tools", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skillDirProblem(c.name), c.want);
  }
}

class SkillStore : public ::testing::Test {
 protected:
  void SetUp() override { library_.emplace(core::Paths{home_.string()}); }

  fs::path agentDir(const std::string& agent) const {
    return home_ / (agent == "claude" ? ".claude/skills" : ".codex/skills");
  }
  fs::path files(const std::string& dir) const { return home_ / ".quorvantix/skills/files" / dir; }
  // An agent's own skill folder.
  void skill(const std::string& agent, const std::string& dir,
             const std::string& md = "---\nname: x\n---\n") {
    writeFile(agentDir(agent) / dir / "SKILL.md", md);
  }
  const Skill* row(const SkillList& list, const std::string& dir) {
    for (const auto& s : list)
      if (s.dir == dir) return &s;
    return nullptr;
  }
  std::string index() const { return readFile(home_ / ".quorvantix/skills/index.json"); }

  ::qv::testing::TempDir dir_{"qv-skills"};
  fs::path home_ = dir_.path();
  std::optional<SkillLibrary> library_;
  std::string home() const { return home_.string(); }
};

TEST_F(SkillStore, FrontMatterTable) {
  struct Case {
    std::string text, name, description;
  } cases[] = {
      {"# no front matter\nname: y\n", "folder", ""},
      {"---\nname: Tools\ndescription: Reads PDFs\n---\nname: ignored\n", "Tools", "Reads PDFs"},
      {"\xef\xbb\xbf---\nname: bom\n---\n", "folder", ""},  // a byte-order mark is no ---
      {"  ---  \r\nname: \"Quoted\"\r\ndescription: 'single'\r\n---\r\n", "Quoted", "single"},
      {"---\nname:\ndescription: d\n---\n", "folder", "d"},
      {"---\nname: \"''\"\n---\n", "folder", ""},
      {"---\ndescription: first\ndescription:\n---\n", "folder", ""},
      {"---\nName: case\nurl: http://x:1\nno colon\nname: a: b\n---\n", "a: b", ""},
      {"---\nname: " + repeat("名", 81) + "\n---\n", repeat("名", 80) + "…", ""},
      {"---\nname: " + repeat("名", 80) + "\n---\n", repeat("名", 80), ""},
      {"---\ndescription: " + repeat("d", 241) + "\n---\n", "folder", repeat("d", 240) + "…"},
      {"---\nname: bad\xff\xfe"
       "end\n---\n",
       "badend", ""},
      // Never closed: read to the end of the first 16 KiB only.
      {"---\n" + repeat("x", 16384) + "\nname: late\n", "folder", ""},
      {"---\n" + repeat("x", 16300) + "\nname: early\n", "early", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    writeFile(home_ / "folder/SKILL.md", c.text);
    auto meta = readSkillMeta((home_ / "folder").string(), "folder");
    EXPECT_EQ(meta.name, c.name);
    EXPECT_EQ(meta.description, c.description);
  }
  // The fallback is not cut when there is no front matter.
  std::string longName = repeat("n", 90);
  EXPECT_EQ(readSkillMeta((home_ / "missing").string(), longName).name, longName);
  // A pipe named SKILL.md gives the fallback instead of blocking the listing.
  fs::create_directories(home_ / "pipe");
  ASSERT_EQ(::mkfifo((home_ / "pipe/SKILL.md").c_str(), 0644), 0);
  EXPECT_EQ(readSkillMeta((home_ / "pipe").string(), "pipe").name, "pipe");
}

TEST_F(SkillStore, ListsLibraryThenOwnFoldersWithTheirProblems) {
  auto empty = library_->ListSkills(Agent::Claude);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  skill("claude", "zeta", "---\nname: Alpha\n---\n");
  skill("claude", "trailing ");
  skill("claude", ".hidden");
  writeFile(agentDir("claude") / "no-skill/README.md", "x");
  writeFile(agentDir("claude") / "plain-file", "x");
  skill("claude", "linked-md", "");
  fs::remove(agentDir("claude") / "linked-md/SKILL.md");
  writeFile(home_ / "elsewhere/SKILL.md", "x");
  fs::create_symlink(home_ / "elsewhere/SKILL.md", agentDir("claude") / "linked-md/SKILL.md");
  fs::create_symlink(home_ / "elsewhere", agentDir("claude") / "link-to-skill");
  fs::create_symlink(home_ / "nowhere", agentDir("claude") / "dangling");
  skill("claude", "adopt");
  ASSERT_TRUE(library_->ImportSkill(Agent::Claude, "adopt"));

  auto list = library_->ListSkills(Agent::Claude);
  ASSERT_TRUE(list);
  std::vector<std::string> dirs;
  for (const auto& s : *list) dirs.push_back(s.dir);
  // Library first; then by lower-cased name: "Alpha" (zeta), link-to-skill,
  // "x" (trailing ).
  EXPECT_EQ(dirs, (std::vector<std::string>{"adopt", "zeta", "link-to-skill", "trailing "}));
  EXPECT_TRUE((*list)[0].managed && (*list)[0].enabled);
  EXPECT_EQ((*list)[0].origin, "claude");
  EXPECT_EQ(row(*list, "zeta")->name, "Alpha");
  EXPECT_TRUE(row(*list, "zeta")->enabled);
  EXPECT_FALSE(row(*list, "zeta")->managed);
  EXPECT_EQ(row(*list, "zeta")->unsupported, "");
  EXPECT_EQ(row(*list, "trailing ")->unsupported, "文件夹名不能以空格或点结尾");
  EXPECT_EQ(row(*list, "link-to-skill")->unsupported, "这是链接文件夹，暂不支持纳入管理");
  EXPECT_EQ(library_->ImportSkill(Agent::Claude, "trailing ").error().message(),
            "Skill 文件夹名不能以空格或点结尾");
  // A linked SKILL.md would not be copied: it is no skill folder.
  EXPECT_EQ(library_->ImportSkill(Agent::Claude, "linked-md").error().message(),
            "没有找到这个 Skill，或它缺少 SKILL.md");
}

TEST_F(SkillStore, ImportAdoptsEnableDisableAndDelete) {
  skill("claude", "pdf", "---\nname: PDF\ndescription: Reads\n---\n");
  writeFile(agentDir("claude") / "pdf/run.sh", "#!/bin/sh\n");
  fs::permissions(agentDir("claude") / "pdf/run.sh", fs::perms(0755));
  fs::create_symlink("/etc/passwd", agentDir("claude") / "pdf/link");
  auto imported = library_->ImportSkill(Agent::Claude, "pdf");
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(readFile(agentDir("claude") / "pdf/.quorvantix-skill"), "imported\n");
  EXPECT_EQ(modeOf(agentDir("claude") / "pdf/.quorvantix-skill"), 0644u);
  EXPECT_EQ(
      index(),
      "[\n  {\n    \"dir\": \"pdf\",\n    \"name\": \"PDF\",\n    \"description\": \"Reads\",\n"
      "    \"origin\": \"claude\",\n    \"enabled\": false,\n    \"managed\": false\n  }\n]");
  EXPECT_EQ(modeOf(home_ / ".quorvantix/skills/index.json"), 0600u);
  EXPECT_EQ(modeOf(home_ / ".quorvantix/skills/files"), 0700u);
  EXPECT_FALSE(fs::exists(files("pdf") / ".quorvantix-skill")) << "a library copy holds no marker";
  EXPECT_FALSE(fs::is_symlink(files("pdf") / "link")) << "links are not copied";
  EXPECT_EQ(modeOf(files("pdf") / "run.sh") & 0100, 0100u);
  EXPECT_EQ(library_->ImportSkill(Agent::Claude, "pdf").error().message(), "已经有同名的 Skill");
  // On a file system that ignores case, PDF would be pdf's folder.
  skill("codex", "PDF");
  EXPECT_EQ(library_->ImportSkill(Agent::Codex, "PDF").error().message(), "已经有同名的 Skill");
  fs::remove_all(agentDir("codex") / "PDF");

  // Enabled in Codex: a marked copy; Claude Code holds the adopted one.
  auto on = library_->SetSkillEnabled(Agent::Codex, "pdf", true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(row(*on, "pdf")->enabled);
  EXPECT_EQ(readFile(agentDir("codex") / "pdf/.quorvantix-skill"), "enabled\n");
  EXPECT_EQ(modeOf(agentDir("codex")), 0755u);
  EXPECT_EQ(library_->DeleteSkill(Agent::Codex, "pdf").error().message(),
            "请先在 Claude Code 和 Codex 里都停用它，再删除");

  // Disabling takes the agent's edits back into the library.
  writeFile(agentDir("codex") / "pdf/notes.md", "edited in codex");
  auto off = library_->SetSkillEnabled(Agent::Codex, "pdf", false);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(fs::exists(agentDir("codex") / "pdf"));
  EXPECT_EQ(readFile(files("pdf") / "notes.md"), "edited in codex");
  ASSERT_TRUE(library_->SetSkillEnabled(Agent::Claude, "pdf", false));
  EXPECT_FALSE(fs::exists(agentDir("claude") / "pdf"));
  EXPECT_EQ(fileTree(home_ / ".quorvantix/skills/files").count(".quorvantix-new-pdf/SKILL.md"), 0u);

  // Conflicts: an unmarked folder of the name is never touched.
  skill("codex", "pdf", "mine");
  auto listed = library_->ListSkills(Agent::Codex);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(row(*listed, "pdf")->conflict);
  EXPECT_EQ(library_->SetSkillEnabled(Agent::Codex, "pdf", true).error().message(),
            "助手目录里已有同名文件夹，Quorvantix不会覆盖它");
  ASSERT_TRUE(library_->SetSkillEnabled(Agent::Codex, "pdf", false));
  EXPECT_EQ(readFile(agentDir("codex") / "pdf/SKILL.md"), "mine");
  // An empty marker makes the folder the engine's.
  writeFile(agentDir("codex") / "pdf/.quorvantix-skill", "");
  EXPECT_TRUE(row(*library_->ListSkills(Agent::Codex), "pdf")->enabled);
  fs::remove(agentDir("codex") / "pdf/.quorvantix-skill");

  // Deleting one in conflict leaves the conflicting folder.
  auto deleted = library_->DeleteSkill(Agent::Claude, "pdf");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(index(), "[]");
  EXPECT_FALSE(fs::exists(files("pdf")));
  EXPECT_EQ(readFile(agentDir("codex") / "pdf/SKILL.md"), "mine");
  EXPECT_EQ(library_->DeleteSkill(Agent::Claude, "pdf").error().message(), "没有找到这个 Skill");
}

TEST_F(SkillStore, DisablingOneSkillNeverTouchesAnother) {
  // "foo.new" is a legal name, so no temporary name may look like it.
  skill("claude", "foo");
  skill("claude", "foo.new", "other");
  ASSERT_TRUE(library_->ImportSkill(Agent::Claude, "foo"));
  ASSERT_TRUE(library_->ImportSkill(Agent::Claude, "foo.new"));
  ASSERT_TRUE(library_->SetSkillEnabled(Agent::Claude, "foo", false));
  EXPECT_EQ(readFile(files("foo.new") / "SKILL.md"), "other");
}

TEST_F(SkillStore, AFailedCopyBackKeepsTheAgentsFolder) {
  skill("claude", "big");
  ASSERT_TRUE(library_->ImportSkill(Agent::Claude, "big"));
  // The user's edits make the agent's copy too large for the library.
  for (std::size_t i = 0; i < kSkillMaxFiles; ++i)
    writeFile(agentDir("claude") / "big/f" / std::to_string(i), "");
  auto off = library_->SetSkillEnabled(Agent::Claude, "big", false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(),
            "没能停用这个 Skill，助手目录里的文件夹已保留：这个 Skill 太大了（超过 50 MB 或 5000 "
            "个文件）");
  EXPECT_TRUE(fs::exists(agentDir("claude") / "big/f/4999"));
  EXPECT_TRUE(fs::exists(agentDir("claude") / "big/.quorvantix-skill"));
  EXPECT_TRUE(fs::exists(files("big") / "SKILL.md")) << "the library keeps its copy";
  for (const auto& e : fs::directory_iterator(home_ / ".quorvantix/skills/files"))
    EXPECT_EQ(e.path().filename(), "big") << "no temporary folder is left";
}

TEST_F(SkillStore, LimitsOfACopyAndOfTheLibrary) {
  // SKILL.md plus 4,999 files is 5,000 regular files; one more is too many.
  skill("claude", "fits");
  for (int i = 0; i < 4999; ++i) writeFile(agentDir("claude") / "fits/d" / std::to_string(i), "");
  ASSERT_TRUE(library_->ImportSkill(Agent::Claude, "fits"));
  skill("claude", "over");
  for (int i = 0; i < 5000; ++i) writeFile(agentDir("claude") / "over/d" / std::to_string(i), "");
  const std::string before = index();
  EXPECT_EQ(library_->ImportSkill(Agent::Claude, "over").error().message(), kSkillTooBig);
  EXPECT_EQ(index(), before);
  EXPECT_FALSE(fs::exists(agentDir("claude") / "over/.quorvantix-skill"));
  EXPECT_FALSE(fs::exists(files("over")));

  // Bytes: exactly 50 MiB fits (sparse files keep the test small).
  auto sized = [&](const std::string& dir, std::uint64_t bytes) {
    skill("claude", dir, "");
    fs::resize_file(agentDir("claude") / dir / "SKILL.md", bytes);
  };
  sized("fifty", kSkillMaxBytes);
  sized("fifty-plus", kSkillMaxBytes + 1);
  EXPECT_TRUE(library_->ImportSkill(Agent::Claude, "fifty"));
  EXPECT_EQ(library_->ImportSkill(Agent::Claude, "fifty-plus").error().message(), kSkillTooBig);

  // 200 skills: a new one is refused, a known name still gets its own message.
  SkillList full;
  for (int i = 0; i < 200; ++i) full.push_back(Skill{.dir = "s" + std::to_string(i), .name = "s"});
  ASSERT_TRUE(saveSkills(home(), full));
  skill("claude", "one-more");
  EXPECT_EQ(library_->ImportSkill(Agent::Claude, "one-more").error().message(),
            "Skills 太多了，请先删掉一些");
  skill("claude", "s7");
  EXPECT_EQ(library_->ImportSkill(Agent::Claude, "s7").error().message(), "已经有同名的 Skill");
}

TEST_F(SkillStore, DamagedIndexIsReportedAndLeftAlone) {
  for (std::string text : {"{}", "[1]", "[{\"dir\": 3}]", "[{\"dir\": \"../escape\"}]", "nope"}) {
    SCOPED_TRACE(text);
    writeFile(home_ / ".quorvantix/skills/index.json", text);
    EXPECT_EQ(library_->ListSkills(Agent::Claude).error().message(),
              "Skills 记录已损坏，原文件未改动");
    EXPECT_EQ(library_->clearSkills().error().message(), "Skills 记录已损坏，原文件未改动");
    EXPECT_EQ(index(), text);
  }
}

TEST_F(SkillStore, ClearTakesPlacedCopiesOutAndUnmarksAdoptedFolders) {
  skill("claude", "mine", "---\nname: Mine\n---\n");
  skill("codex", "theirs");
  ASSERT_TRUE(library_->ImportSkill(Agent::Claude, "mine"));
  ASSERT_TRUE(library_->ImportSkill(Agent::Codex, "theirs"));
  ASSERT_TRUE(library_->SetSkillEnabled(Agent::Codex, "mine", true));
  ASSERT_TRUE(library_->SetSkillEnabled(Agent::Claude, "theirs", true));
  writeFile(agentDir("codex") / "mine/edit.md", "from codex");

  ASSERT_TRUE(library_->clearSkills());
  // Placed copies are gone, with their edits back in the library.
  EXPECT_FALSE(fs::exists(agentDir("codex") / "mine"));
  EXPECT_FALSE(fs::exists(agentDir("claude") / "theirs"));
  EXPECT_EQ(readFile(files("mine") / "edit.md"), "from codex");
  // Adopted folders stay in their own agent, unmarked, now in conflict.
  EXPECT_EQ(readFile(agentDir("claude") / "mine/SKILL.md"), "---\nname: Mine\n---\n");
  EXPECT_FALSE(fs::exists(agentDir("claude") / "mine/.quorvantix-skill"));
  auto list = library_->ListSkills(Agent::Claude);
  ASSERT_TRUE(list);
  ASSERT_NE(row(*list, "mine"), nullptr);
  EXPECT_TRUE(row(*list, "mine")->managed);
  EXPECT_TRUE(row(*list, "mine")->conflict);
  EXPECT_FALSE(row(*list, "mine")->enabled);
  EXPECT_EQ(library_->ListSkills(Agent::Codex)->size(), 2u);
  EXPECT_TRUE(fs::exists(agentDir("codex") / "theirs/SKILL.md"));
}

}  // namespace
}  // namespace qv::extensions
