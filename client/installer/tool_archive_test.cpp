#include "installer/tool_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/archive_fixtures.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using qv::testing::ArchiveItem;
using qv::testing::buildArchive;

constexpr auto kZip = ArchiveFormat::kZip;
constexpr auto kTar = ArchiveFormat::kTarGz;
constexpr std::uint64_t k2GiB = std::uint64_t{2} << 30;
const std::string kNpmText = "../lib/node_modules/npm/bin/npm-cli.js";

class ToolArchive : public ::testing::Test {
 protected:
  fs::path root_ =
      fs::path(::testing::TempDir()) / ("qv-tool-archive-" + std::to_string(::getpid()));
  fs::path target_ = root_ / "box" / "into";
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(target_);
    qv::testing::writeFile(root_ / "box" / "outside", "keep");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string save(ArchiveFormat format, const std::vector<ArchiveItem>& items) {
    auto file = (root_ / (format == kZip ? "a.zip" : "a.tar.gz")).string();
    qv::testing::writeFile(file, buildArchive(format, items));
    return file;
  }
  Status extract(ArchiveFormat format, const std::vector<ArchiveItem>& items) {
    return extractToolArchive(save(format, items), target_.string(),
                              format == kZip ? "zip" : "tar.gz");
  }
  // Nothing but the target and the archive beside the sentinel file.
  void expectNothingOutside() {
    EXPECT_EQ(qv::testing::readFile(root_ / "box" / "outside"), "keep");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "box"))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"into", "outside"}));
  }
};

TEST_F(ToolArchive, UnpacksTheNodeDistributionWithItsTwoLinks) {
  ASSERT_TRUE(extract(
      kTar,
      {
          {"node-v20/bin/", AE_IFDIR, "", "", 0755},
          {"node-v20/bin/node", AE_IFREG, "elf", "", 0555},
          {"node-v20/bin/npm", AE_IFLNK, "", kNpmText},
          {"node-v20/bin/npx", AE_IFLNK, "", "../lib/node_modules/npm/bin/npx-cli.js"},
          {"node-v20/bin/corepack", AE_IFLNK, "", "../lib/node_modules/corepack/dist/corepack.js"},
          {"node-v20/lib/node_modules/npm/bin/npm-cli.js", AE_IFREG, "js", "", 0444},
      }));
  auto bin = target_ / "node-v20" / "bin";
  EXPECT_EQ(fs::read_symlink(bin / "npm"), kNpmText);
  EXPECT_EQ(fs::read_symlink(bin / "npx"), "../lib/node_modules/npm/bin/npx-cli.js");
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "corepack")));
  EXPECT_EQ(qv::testing::readFile(bin / "npm"), "js");
  // Files keep their bits with owner read and write; made folders are private.
  EXPECT_EQ(qv::testing::modeOf(bin / "node"), 0755u);
  EXPECT_EQ(qv::testing::modeOf(target_ / "node-v20/lib/node_modules/npm/bin/npm-cli.js"), 0644u);
  EXPECT_EQ(qv::testing::modeOf(target_ / "node-v20/lib"), 0700u);
  expectNothingOutside();
}

TEST_F(ToolArchive, RefusesHostileEntriesAndWritesNothingOutside) {
  struct Case {
    const char* what;
    ArchiveFormat format;
    std::vector<ArchiveItem> items;
    std::string error;  // a prefix of the error
  } cases[] = {
      {"climbs out", kTar, {{"../outside2", AE_IFREG, "x"}}, "unsafe archive entry"},
      {"climbs out", kZip, {{"a/../../evil", AE_IFREG, "x"}}, "unsafe archive entry"},
      {"absolute", kTar, {{"/etc/evil", AE_IFREG, "x"}}, "unsafe archive entry"},
      {"drive name", kZip, {{"C:evil", AE_IFREG, "x"}}, "unsafe archive entry"},
      {"backslash", kTar, {{"a\\..\\..\\evil", AE_IFREG, "x"}}, "unsafe archive entry"},
      {"hard link",
       kTar,
       {{"a", AE_IFREG, "x"}, {"b", AE_IFREG, "", "a", 0644, true}},
       "unsupported archive entry"},
      {"device", kTar, {{"null", AE_IFCHR}}, "unsupported archive entry"},
      {"zip link pointing inside",
       kZip,
       {{"a", AE_IFREG, "x"}, {"b", AE_IFLNK, "", "a"}},
       "unsupported archive entry"},
      {"npm link with another text",
       kTar,
       {{"node/bin/npm", AE_IFLNK, "", "../../../outside"}},
       "unsafe symlink"},
      {"npm link outside a bin folder",
       kTar,
       {{"node/sbin/npm", AE_IFLNK, "", "../lib/node_modules/npm/bin/npm-cli.js"}},
       "unsafe symlink"},
      {"npm link at the top", kTar, {{"npm", AE_IFLNK, "", kNpmText}}, "unsafe symlink"},
      {"any other link", kTar, {{"node/up", AE_IFLNK, "", ".."}}, "unsafe symlink"},
      {"one byte above 2 GiB",
       kTar,
       {{"big", AE_IFREG, "", "", 0644, false, k2GiB + 1}},
       "archive entry too large"},
      // Files are created exclusively, so the second entry finds the first.
      {"same file twice",
       kTar,
       {{"a", AE_IFREG, "first"}, {"a", AE_IFREG, "second"}},
       "archive entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.format == kZip ? " (zip)" : " (tar.gz)"));
    fs::remove_all(target_);
    fs::create_directories(target_);
    auto got = extract(c.format, c.items);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    expectNothingOutside();
  }
  EXPECT_EQ(qv::testing::readFile(target_ / "a"), "first");
}

TEST_F(ToolArchive, SizeAndCountLimitsSitExactlyAtTheTable) {
  // Exactly 2 GiB passes the size rule and then fails only because the bytes
  // are not there.
  auto exact = extract(kTar, {{"big", AE_IFREG, "", "", 0644, false, k2GiB}});
  ASSERT_FALSE(exact);
  EXPECT_NE(exact.error().message(), "archive entry too large");

  // 30,001 entries pass; a 30,002nd fails, with the format's own message.
  // Skipped corepack links and one folder named again and again keep the
  // fixtures cheap.
  const ArchiveItem corepack{"node/bin/corepack", AE_IFLNK, "",
                             "../lib/node_modules/corepack/dist/corepack.js"};
  std::vector<ArchiveItem> links(30001, corepack);
  EXPECT_TRUE(extract(kTar, links));
  links.push_back(corepack);
  auto tar = extract(kTar, links);
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error().message(), "archive too many entries");
  auto zip = extract(kZip, std::vector<ArchiveItem>(30002, ArchiveItem{"d/", AE_IFDIR}));
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().message(), "unsupported archive entry");
}

TEST_F(ToolArchive, ExclusiveWritesAndCopies) {
  auto file = (target_ / "sub" / "f").string();
  std::string source = "hello";
  auto reader = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    n = std::min(n, source.size());
    std::copy_n(source.data(), n, buf);
    source.erase(0, n);
    return n;
  };
  ASSERT_TRUE(writeArchiveFile(file, 0400, reader, 5));
  EXPECT_EQ(qv::testing::readFile(file), "hello");
  EXPECT_EQ(qv::testing::modeOf(file), 0600u);
  EXPECT_EQ(qv::testing::modeOf(target_ / "sub"), 0700u);

  source = "abc";
  EXPECT_FALSE(writeArchiveFile(file, 0644, reader, 3)) << "an existing file is never replaced";
  EXPECT_FALSE(writeArchiveFile((target_ / "short").string(), 0644, reader, 10));
  EXPECT_FALSE(writeArchiveFile((target_ / "huge").string(), 0644, reader, k2GiB + 1));

  ASSERT_TRUE(copyToolFile(file, (target_ / "copy" / "g").string(), 0755));
  EXPECT_EQ(qv::testing::readFile(target_ / "copy" / "g"), "hello");
  EXPECT_EQ(qv::testing::modeOf(target_ / "copy" / "g"), 0755u);
  fs::create_symlink(root_ / "box" / "outside", target_ / "link");
  EXPECT_FALSE(copyToolFile(file, (target_ / "link").string(), 0644));
  EXPECT_FALSE(copyToolFile((target_ / "missing").string(), (target_ / "m").string(), 0644));
  expectNothingOutside();
}

TEST_F(ToolArchive, DesktopZipLinksStayInsideAndNothingGoesThroughThem) {
  const std::string app = "Claude.app/Contents/Frameworks/F.framework/";
  struct Case {
    const char* what;
    std::vector<ArchiveItem> items;
    std::string error;  // empty: accepted
  } cases[] = {
      {"bundle links to its own versions",
       {{app + "Versions/A/F", AE_IFREG, "bin"},
        {app + "Versions/Current", AE_IFLNK, "", "A"},
        {app + "F", AE_IFLNK, "", "Versions/Current/F"}},
       ""},
      {"link climbing above the root",
       {{"Claude.app/Contents/x", AE_IFLNK, "", "../../../../etc"}},
       "unsafe desktop symlink"},
      {"absolute link", {{"Claude.app/x", AE_IFLNK, "", "/etc/passwd"}}, "unsafe desktop symlink"},
      {"link with a colon", {{"Claude.app/x", AE_IFLNK, "", "a:b"}}, "unsafe desktop symlink"},
      {"link text too long",
       {{"Claude.app/x", AE_IFLNK, "", std::string(4097, 'a')}},
       "invalid desktop symlink"},
      {"link text at the limit", {{"Claude.app/x", AE_IFLNK, "", std::string(4096, 'a')}}, ""},
      {"entry climbing out", {{"../evil", AE_IFREG, "x"}}, "unsafe archive entry"},
      {"through a link, link first",
       {{"link", AE_IFLNK, "", "dir"}, {"link/evil", AE_IFREG, "x"}},
       "archive writes through symlink"},
      {"through a link, link last",
       {{"link/evil", AE_IFREG, "x"}, {"link", AE_IFLNK, "", "dir"}},
       "archive writes through symlink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = validateGUIZIP(save(kZip, c.items), target_.string());
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_TRUE(fs::is_empty(target_));
  }
}

}  // namespace
}  // namespace qv::installer
