/*
 * Checks archive extraction, listing and single-file reading against archives built in memory.
 * Tests written with TEST_P run once for zip and once for tar.gz, and the fixture gives each of
 * them an empty target folder with a sentinel file beside it. One plain test pins the path rule by
 * itself; the others extract good archives and compare the result on disk, or feed in hostile and
 * damaged ones and expect a failure. The hostile cases share one table, and each starts from an
 * emptied folder.
 */
#include "base/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/archive_fixtures.h"
#include "testing/test_files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using Item = qv::testing::ArchiveItem;

std::string build(ArchiveFormat format, const std::vector<Item>& items) {
  return qv::testing::buildArchive(format, items);
}

const char* name(ArchiveFormat f) { return f == ArchiveFormat::kZip ? "zip" : "tar.gz"; }

class Archive : public ::testing::TestWithParam<ArchiveFormat> {
 protected:
  // The process id keeps test processes running at the same time out of each other's tree; tests
  // within one process share the path, so SetUp clears it first.
  fs::path root_ = fs::path(::testing::TempDir()) / ("qv-archive-" + std::to_string(::getpid()));
  // Two levels below root_, so an entry that climbs one level out with ../ still lands inside the
  // tree that TearDown removes.
  fs::path dir_ = root_ / "box" / "into";
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(dir_);
    qv::testing::writeFile(root_ / "box" / "outside", "keep");
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  Status extract(const std::string& bytes, ExtractOptions options = {}) {
    // The test parameter replaces whatever format the caller's options hold, so the cases below
    // can leave it out.
    options.format = GetParam();
    return extractArchive(ArchiveSource::memory(bytes), dir_.string(), options);
  }
};

// The root is given with a trailing slash, yet the wanted paths have a single slash there. A .. is
// accepted while the path stays at or below the root: a/../b steps back to the root and gives
// /r/t/b, while a/../../x goes one level above it and is refused. A drive prefix or a backslash is
// refused too, though neither is special on Linux.
TEST(ArchivePath, CleansInsideAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  } cases[] = {
      {"bin/node", "/r/t/bin/node"},
      {"a/../b", "/r/t/b"},
      {"a//./b/", "/r/t/a/b"},
      {"", "/r/t"},
      {".", "/r/t"},
      {"../x", ""},
      {"a/../../x", ""},
      {"/etc/x", ""},
      {"C:x", ""},
      {"a\\b", ""},
      {"..", ""},
      {"a/../..", ""},
  };
  for (const auto& c : cases) {
    auto got = confinedArchivePath("/r/t/", c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "unsafe archive entry") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST_P(Archive, ExtractsFilesFoldersModesAndInsideLinks) {
  const auto format = GetParam();
  std::vector<Item> items = {
      {"node/", AE_IFDIR, "", "", 0755},
      {"node/bin/node", AE_IFREG, "#!/bin/sh\n", "", 04755},  // set-id bits are dropped
      {"node/lib/README.md", AE_IFREG, "read me"},
      {"node/lib/empty", AE_IFREG, ""},
      {"node/lib/alias", AE_IFLNK, "", "README.md"},
  };
  auto bytes = build(format, items);

  auto refused = extract(bytes);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errArchiveRefused)) << refused.error().message();

  // The refused run may have written the entries ahead of the link, and such leftovers could
  // collide with the second run.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // Stripping one component turns node/bin/node into bin/node, and the entry for node itself has
  // no name left to create.
  auto done = extract(bytes, {.links = LinkRule::kInside, .stripComponents = 1});
  ASSERT_TRUE(done) << name(format) << ": " << done.error().message();
  EXPECT_EQ(qv::testing::readFile(dir_ / "bin/node"), "#!/bin/sh\n");
  EXPECT_EQ(qv::testing::modeOf(dir_ / "bin/node"), 0755u);
  EXPECT_EQ(qv::testing::modeOf(dir_ / "lib/README.md"), 0644u);
  EXPECT_TRUE(fs::exists(dir_ / "lib/empty"));
  EXPECT_EQ(fs::read_symlink(dir_ / "lib/alias"), "README.md");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "lib/README.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);

  // The reader sees the same entries without writing anything.
  auto list = listArchive(ArchiveSource::memory(bytes), format);
  ASSERT_TRUE(list) << list.error().message();
  // Listing applies no link rule and strips nothing: all five entries come back, the folder
  // without its trailing slash.
  ASSERT_EQ(list->size(), items.size());
  EXPECT_EQ((*list)[0].path, "node");
  EXPECT_EQ((*list)[0].type, ArchiveEntry::Type::kDirectory);
  EXPECT_EQ(list->back().type, ArchiveEntry::Type::kSymlink);
  EXPECT_EQ(list->back().link, "README.md");
  auto readme = readArchiveFile(ArchiveSource::memory(bytes), format, "node/lib/README.md", 100);
  ASSERT_TRUE(readme) << readme.error().message();
  EXPECT_EQ(*readme, "read me");
  // The text is 7 bytes long, so a limit of 3 must fail instead of returning a cut-off text.
  EXPECT_FALSE(readArchiveFile(ArchiveSource::memory(bytes), format, "node/lib/README.md", 3));
  EXPECT_FALSE(readArchiveFile(ArchiveSource::memory(bytes), format, "node/missing", 100));

  // The same bytes from a file.
  qv::testing::writeFile(root_ / "a.bin", bytes);
  auto fromFile = listArchive(ArchiveSource::file((root_ / "a.bin").string()), format);
  ASSERT_TRUE(fromFile) << fromFile.error().message();
  EXPECT_EQ(fromFile->size(), items.size());
}

// The shape of a self-update package: a "./" root entry, links into a
// subfolder and (in a tar) a hard link to a file extracted before it.
TEST_P(Archive, RootEntryAndLinksThatStayInside) {
  const auto format = GetParam();
  std::vector<Item> items = {
      {"./", AE_IFDIR, "", "", 0755},
      {"./share/", AE_IFDIR, "", "", 0755},
      {"./share/a", AE_IFREG, "shared"},
      {"./b", AE_IFLNK, "", "share/a"},
  };
  if (format == ArchiveFormat::kTarGz)
    items.push_back({"./c", AE_IFREG, "", "share/a", 0644, true});
  auto done = extract(build(format, items), {.links = LinkRule::kInside});
  ASSERT_TRUE(done) << name(format) << ": " << done.error().message();
  EXPECT_EQ(fs::read_symlink(dir_ / "b"), "share/a");
  EXPECT_EQ(qv::testing::readFile(dir_ / "b"), "shared");
  if (format == ArchiveFormat::kTarGz) {
    EXPECT_EQ(qv::testing::readFile(dir_ / "c"), "shared");
    // share/a and c are two names for one inode; a copied file would read the same but count 1.
    EXPECT_EQ(fs::hard_link_count(dir_ / "c"), 2u);
  }
}

// Every one of these is refused, and nothing lands outside the folder.
TEST_P(Archive, HostileArchivesAreRefused) {
  const auto format = GetParam();
  const ExtractOptions inside{.links = LinkRule::kInside};
  const ExtractOptions small{.limits = {.maxEntryBytes = 1000}};
  // The limits are crossed by one, or only in sum: 1001 bytes against 1000 for one entry, three
  // entries against two, and 600 + 600 = 1200 bytes against a total of 1000, though either file
  // alone would fit.
  struct Case {
    const char* what;
    std::vector<Item> items;
    ExtractOptions options;
    bool tarOnly = false;  // a zip cannot hold it as such
  } cases[] = {
      {"absolute path", {{"/tmp/qv-archive-absolute", AE_IFREG, "x"}}, inside},
      {"dot dot", {{"../outside", AE_IFREG, "x"}}, inside},
      {"inner dot dot", {{"a/../../outside", AE_IFREG, "x"}}, inside},
      {"absolute link", {{"l", AE_IFLNK, "", "/etc"}}, inside},
      {"link escaping the folder", {{"l", AE_IFLNK, "", "sub/../../outside"}}, inside},
      {"any link when links are refused", {{"l", AE_IFLNK, "", "a"}}, {}},
      {"a write through an inside link",
       {{"sub/", AE_IFDIR}, {"l", AE_IFLNK, "", "sub"}, {"l/x", AE_IFREG, "x"}},
       inside},
      {"hard link", {{"a", AE_IFREG, "x"}, {"h", AE_IFREG, "", "a", 0644, true}}, {}, true},
      {"hard link outside", {{"h", AE_IFREG, "", "../outside", 0644, true}}, inside, true},
      {"duplicate entry", {{"a", AE_IFREG, "first"}, {"a", AE_IFREG, "second"}}, inside},
      {"file where a folder is", {{"a/", AE_IFDIR}, {"a", AE_IFREG, "x"}}, inside},
      {"device", {{"dev", AE_IFCHR}}, inside},
      // libarchive reads a FIFO in a zip as a plain file, which is harmless.
      {"fifo", {{"pipe", AE_IFIFO}}, inside, true},
      {"entry over the size limit", {{"big", AE_IFREG, std::string(1001, 'x')}}, small},
      {"archive over the total limit",
       {{"a", AE_IFREG, std::string(600, 'x')}, {"b", AE_IFREG, std::string(600, 'y')}},
       {.limits = {.maxTotalBytes = 1000}}},
      {"too many entries",
       {{"a", AE_IFREG, "x"}, {"b", AE_IFREG, "x"}, {"c", AE_IFREG, "x"}},
       {.limits = {.maxEntries = 2}}},
  };
  for (const auto& c : cases) {
    if (c.tarOnly && format == ArchiveFormat::kZip) continue;
    SCOPED_TRACE(std::string(name(format)) + ": " + c.what);
    // A file left by one case, such as a, could make the next one fail for the wrong reason.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto bytes = build(format, c.items);
    auto got = extract(bytes, c.options);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errArchiveRefused)) << got.error().message();
    EXPECT_EQ(qv::testing::readFile(root_ / "box" / "outside"), "keep");
    EXPECT_FALSE(fs::exists("/tmp/qv-archive-absolute"));
    // Only into and outside belong in box; a third name would be an entry that escaped.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root_ / "box"), {}).size(), 2u);
  }
}

TEST_P(Archive, DamagedOrWrongFormat) {
  const auto format = GetParam();
  auto bytes = build(format, {{"a", AE_IFREG, std::string(5000, 'x')}});
  auto other = format == ArchiveFormat::kZip ? ArchiveFormat::kTarGz : ArchiveFormat::kZip;
  // Called directly because extract would put the test's own format back.
  EXPECT_FALSE(extractArchive(ArchiveSource::memory(bytes), dir_.string(), {.format = other}));
  // Half a zip lacks the central directory at its end, and half a tar.gz breaks off inside the
  // compressed stream.
  EXPECT_FALSE(extract(bytes.substr(0, bytes.size() / 2)));
  EXPECT_FALSE(extract("not an archive"));
  EXPECT_FALSE(
      extractArchive(ArchiveSource::file((root_ / "missing").string()), dir_.string(), {}));
}

INSTANTIATE_TEST_SUITE_P(Formats, Archive,
                         ::testing::Values(ArchiveFormat::kZip, ArchiveFormat::kTarGz),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the tar.gz that name returns would not do.
                           return std::string(info.param == ArchiveFormat::kZip ? "Zip" : "TarGz");
                         });

}  // namespace
}  // namespace qv
