// The skill zip import with the engine's own archive helpers, as the
// dispatcher runs it.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "base/strings.h"
#include "extensions/skills.h"
#include "extensions/skills_internal.h"
#include "runtime/platform/machine.h"
#include "runtime/service/skill_catalog.h"
#include "testing/archive_fixtures.h"
#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using extensions::SkillZipEntry;
using qv::testing::ArchiveItem;
using qv::testing::buildArchive;
using qv::testing::fileTree;
using qv::testing::modeOf;
using qv::testing::readFile;
using qv::testing::writeFile;

ArchiveItem dir(std::string path) {
  return {.path = std::move(path), .type = AE_IFDIR, .perm = 0755};
}
ArchiveItem file(std::string path, std::string data = "x", unsigned perm = 0644) {
  return {.path = std::move(path), .data = std::move(data), .perm = perm};
}
ArchiveItem link(std::string path) {
  return {.path = std::move(path), .type = AE_IFLNK, .link = "/etc/passwd"};
}

// Every name of the archive's headers where the name holds "#" gets a NUL
// byte there instead.
std::string withNul(std::string zip) {
  for (auto& c : zip)
    if (c == '#') c = '\0';
  return zip;
}

// The archive with the stored CRC of its entries changed, in the central
// directory and in the entries' own headers and descriptors.
std::string withBadCrc(std::string zip) {
  auto at = zip.find("PK\x01\x02");
  std::string crc = zip.substr(at + 16, 4);
  std::string bad = crc;
  bad[0] = static_cast<char>(bad[0] ^ 0x5a);
  for (auto p = zip.find(crc); p != std::string::npos; p = zip.find(crc, p + 4))
    zip.replace(p, 4, bad);
  return zip;
}

class SkillZip : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(root_ / "zips");
    library_.emplace(core::Paths{home_.string()});
  }

  std::string zip(const std::string& name, const std::string& bytes) {
    auto path = root_ / "zips" / name;
    writeFile(path, bytes);
    return path.string();
  }
  Result<extensions::SkillList> import(const std::string& path, const std::string& name = "") {
    return library_->ImportSkillZipWithName(skillArchiveTools(readMachine()), core::Agent::Claude,
                                            path, name);
  }
  fs::path agent() const { return home_ / ".claude/skills"; }
  // Every file under the home and the temporary folder's check root.
  std::map<std::string, std::pair<std::string, unsigned>> everything() const {
    return fileTree(home_);
  }

  ::qv::testing::TempDir dir_{"qv-skillzip"};
  fs::path root_ = dir_.path();
  fs::path home_;
  std::optional<extensions::SkillLibrary> library_;
};

TEST_F(SkillZip, LayoutsAndRefusalsWriteNothingOutsideTheirFolder) {
  const std::string unsafe = "压缩包里有不安全的路径，已拒绝导入";
  const std::string linked = "压缩包里有链接文件，已拒绝导入";
  const std::string noSkill = "压缩包里没有找到唯一的 SKILL.md，请确认它是一个 Skill";
  const auto zipFmt = ArchiveFormat::kZip;
  struct Case {
    std::string what, zipName, bytes, wantError, wantFolder = {};
    std::vector<std::string> wantFiles = {};
  } cases[] = {
      {"root skill named after the file",
       "My Skill.zip",
       buildArchive(zipFmt, {file("SKILL.md"), file("run.sh", "#!/bin/sh\n", 0755)}),
       "",
       "My Skill",
       {"SKILL.md", "run.sh"}},
      {"last extension only",
       "notes.final.zip",
       buildArchive(zipFmt, {file("SKILL.md")}),
       "",
       "notes.final",
       {"SKILL.md"}},
      {"one top folder beside mac metadata and a hidden file",
       "pack.zip",
       buildArchive(zipFmt, {dir("foo/"), file("foo/SKILL.md"), file("foo/sub/a.txt"),
                             file("__MACOSX/foo/._SKILL.md"), file(".DS_Store")}),
       "",
       "foo",
       {"SKILL.md", "sub/a.txt"}},
      {"root wins over a top folder",
       "both.zip",
       buildArchive(zipFmt, {file("SKILL.md"), file("t/SKILL.md")}),
       "",
       "both",
       {"SKILL.md", "t/SKILL.md"}},
      {"empty name", ".zip", buildArchive(zipFmt, {file("SKILL.md")}), "Skill 文件夹名无效"},
      {"reserved name", "con.zip", buildArchive(zipFmt, {file("SKILL.md")}),
       "Skill 这是 Windows 保留的名字"},
      {"readme beside the top folder", "r.zip",
       buildArchive(zipFmt, {file("foo/SKILL.md"), file("README")}), noSkill},
      {"two top folders", "two.zip", buildArchive(zipFmt, {file("a/SKILL.md"), file("b/SKILL.md")}),
       noSkill},
      {"two levels deep", "deep.zip", buildArchive(zipFmt, {file("a/b/SKILL.md")}), noSkill},
      {"parent path", "p.zip", buildArchive(zipFmt, {file("SKILL.md"), file("../x")}), unsafe},
      {"absolute path", "abs.zip", buildArchive(zipFmt, {file("SKILL.md"), file("/etc/x")}),
       unsafe},
      {"colon", "colon.zip", buildArchive(zipFmt, {file("SKILL.md"), file("a:b")}), unsafe},
      {"NUL inside a name", "nul.zip",
       withNul(buildArchive(zipFmt, {file("SKILL.md"), file("ok#/../../../escape")})), unsafe},
      {"a link", "l.zip", buildArchive(zipFmt, {file("SKILL.md"), link("l")}), linked},
      {"a link in mac metadata", "ml.zip",
       buildArchive(zipFmt, {file("SKILL.md"), link("__MACOSX/l")}), linked},
      {"a name stored twice", "twice.zip",
       buildArchive(zipFmt, {file("SKILL.md"), file("a", "1"), file("a", "2")}),
       "Skill 压缩包里有重复的文件（a），已拒绝导入"},
      {"a damaged entry", "crc.zip",
       withBadCrc(buildArchive(zipFmt, {file("SKILL.md", std::string(5000, 'q'))})),
       "Skill 压缩包已损坏或不受支持（SKILL.md），已拒绝导入"},
      {"no zip at all", "text.zip", "just text", "这不是可以打开的 zip 文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = everything();
    auto got = import(zip(c.zipName, c.bytes));
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      auto placed = agent() / c.wantFolder;
      std::vector<std::string> names;
      for (const auto& [rel, data] : fileTree(placed))
        if (rel != ".quorvantix-skill") names.push_back(rel);
      EXPECT_EQ(names, c.wantFiles);
      EXPECT_EQ(readFile(placed / ".quorvantix-skill"), "imported\n");
      fs::remove_all(home_);
      fs::create_directories(home_);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantError);
    EXPECT_EQ(everything(), before) << "nothing new in the home";
    if (fs::exists(agent()))
      for (const auto& e : fs::directory_iterator(agent()))
        ADD_FAILURE() << "left in the skills folder: " << e.path();
    EXPECT_FALSE(fs::exists(root_ / "escape"));
  }
}

// A zip whose one entry is encrypted with the traditional zip cipher.
std::string encryptedZip(const std::string& name, const std::string& data) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  EXPECT_EQ(archive_write_set_options(a, "zip:encryption=traditional"), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_passphrase(a, "secret"), ARCHIVE_OK);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Whatever the archive reader or the file system says of a refused zip, the
// user reads a Chinese sentence of ours, naming at most an entry inside the
// archive and never a path of this machine.
TEST_F(SkillZip, RefusalsAreChineseSentencesWithoutAPathOfTheMachine) {
  const auto zipFmt = ArchiveFormat::kZip;
  std::string overlong = "x/";
  for (int i = 0; i < 40; ++i) overlong += "目录";
  struct Case {
    std::string what, bytes, want;
  } cases[] = {
      {"a name stored twice",
       buildArchive(zipFmt, {file("SKILL.md"), file("d/a.txt"), file("d/a.txt")}),
       "Skill 压缩包里有重复的文件（d/a.txt），已拒绝导入"},
      {"a bad CRC", withBadCrc(buildArchive(zipFmt, {file("SKILL.md", std::string(5000, 'q'))})),
       "Skill 压缩包已损坏或不受支持（SKILL.md），已拒绝导入"},
      {"an entry that needs a passphrase", encryptedZip("SKILL.md", "---\nname: s\n---\n"),
       "Skill 压缩包已损坏或不受支持（SKILL.md），已拒绝导入"},
      {"a long name, cut", buildArchive(zipFmt, {file("SKILL.md"), file(overlong), file(overlong)}),
       ""},
      {"no zip", "PK\x03\x04 but nothing more", "这不是可以打开的 zip 文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = import(zip("s.zip", c.bytes));
    ASSERT_FALSE(got);
    const std::string& text = got.error().message();
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want);
    }
    // Chinese: a character of the CJK block (lead bytes E4 to E9).
    EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](char ch) {
      const auto b = static_cast<unsigned char>(ch);
      return b >= 0xE4 && b <= 0xE9;
    })) << text;
    for (const std::string& machine : {root_.string(), home_.string(), std::string("/tmp/")})
      EXPECT_EQ(text.find(machine), std::string::npos) << text;
    EXPECT_LE(text.size(), 220u) << text;
    EXPECT_TRUE(validUTF8(text)) << text;
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
}

TEST_F(SkillZip, ModesNameTakenAndAFullLibrary) {
  auto bytes =
      buildArchive(ArchiveFormat::kZip, {file("SKILL.md", "---\nname: Tool\n---\n", 0666),
                                         file("bin/run", "#!/bin/sh\n", 0777), dir("docs/")});
  auto list = import(zip("tool.zip", bytes), "  tool-x  ");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->front().dir, "tool-x");
  EXPECT_EQ(list->front().name, "Tool");
  EXPECT_EQ(modeOf(agent() / "tool-x/SKILL.md"), 0644u) << "never writable by others";
  EXPECT_EQ(modeOf(agent() / "tool-x/bin/run"), 0755u) << "the exec bit is kept";
  EXPECT_EQ(modeOf(agent() / "tool-x/docs"), 0755u);

  // A folder of that name in the skills folder is never touched.
  writeFile(agent() / "taken/SKILL.md", "mine");
  EXPECT_EQ(import(zip("taken.zip", bytes)).error().message(),
            "助手目录里已有同名文件夹，Quorvantix不会覆盖它");
  EXPECT_EQ(readFile(agent() / "taken/SKILL.md"), "mine");

  // A full library: the extracted folder goes again.
  extensions::SkillList full;
  for (int i = 0; i < 200; ++i)
    full.push_back(extensions::Skill{.dir = "s" + std::to_string(i), .name = "s"});
  ASSERT_TRUE(extensions::saveSkills(home_.string(), full));
  EXPECT_EQ(import(zip("late.zip", bytes)).error().message(), "Skills 太多了，请先删掉一些");
  EXPECT_FALSE(fs::exists(agent() / "late"));
  for (const auto& e : fs::directory_iterator(agent()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvantix-zip-")) << e.path();
}

TEST(SkillZipLayout, DeclaredSizeAndCountLimits) {
  const std::string tooBig = extensions::kSkillTooBig;
  auto layout = [&](std::vector<SkillZipEntry> entries) {
    auto got = extensions::skillZipLayout(entries, "/x/s.zip", "/tmp/quorvantix-zip-check");
    return got ? std::string("ok") : got.error().message();
  };
  std::vector<SkillZipEntry> exact{{.name = "SKILL.md", .size = extensions::kSkillMaxBytes - 10},
                                   {.name = "a", .size = 10}};
  EXPECT_EQ(layout(exact), "ok");
  exact[1].size = 11;
  EXPECT_EQ(layout(exact), tooBig);
  // Folders and mac metadata do not count.
  std::vector<SkillZipEntry> many{{.name = "SKILL.md"},
                                  {.name = "d/", .directory = true},
                                  {.name = "__MACOSX/big", .size = extensions::kSkillMaxBytes}};
  for (int i = 1; i < 5000; ++i) many.push_back({.name = "f" + std::to_string(i)});
  EXPECT_EQ(layout(many), "ok");
  many.push_back({.name = "one-more"});
  EXPECT_EQ(layout(many), tooBig);
}

}  // namespace
}  // namespace qv::runtime
