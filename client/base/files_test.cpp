#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using ::qv::testing::readFile;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Only the target may be in the folder afterwards: no temporary file is left.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WritePrivateFileTest, WritesModeSixHundredAndReplacesALinkNotItsTarget) {
  qv::testing::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "plain";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  fs::path outside = fs::path(tmp.path()) / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, dir / "secret.json");

  ASSERT_TRUE(writePrivateFile((dir / "secret.json").string(), "{\"k\":1}"));
  EXPECT_FALSE(fs::is_symlink(dir / "secret.json"));
  EXPECT_EQ(readFile(dir / "secret.json"), "{\"k\":1}");
  EXPECT_EQ(modeOf(dir / "secret.json"), 0600u);
  EXPECT_EQ(readFile(outside), "keep");
  // A folder the engine does not own keeps its mode.
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"secret.json"});

  ASSERT_TRUE(writePrivateFile((dir / "secret.json").string(), "second"));
  EXPECT_EQ(readFile(dir / "secret.json"), "second");
}

TEST(WritePrivateFileTest, TightensOnlyTheEnginesOwnFolders) {
  qv::testing::TempDir tmp;
  fs::path own = fs::path(tmp.path()) / ".quorvantix" / "mcp";
  fs::create_directories(own);
  fs::permissions(own, fs::perms(0755));
  ASSERT_TRUE(writePrivateFile((own / "claude.json").string(), "[]"));
  EXPECT_EQ(modeOf(own), 0700u);
  EXPECT_TRUE(isEngineFolder((fs::path(tmp.path()) / "quorvantix-client").string()));
  EXPECT_FALSE(isEngineFolder(tmp.path()));
  EXPECT_FALSE(isEngineFolder((fs::path(tmp.path()) / ".quorvantix-notes").string()));
}

TEST(WritePrivateFileTest, FailuresLeaveNothingBehind) {
  qv::testing::TempDir tmp;
  fs::path dir(tmp.path());
  fs::create_directory(dir / "taken");  // a folder where the file should go
  auto blocked = writePrivateFile((dir / "taken").string(), "x");
  EXPECT_FALSE(blocked);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_empty(dir / "taken"));

  // The folder is never created here.
  EXPECT_FALSE(writePrivateFile((dir / "missing" / "f.json").string(), "x"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(RemoveStaleTempsTest, TakesOnlyOurLeftoversAndNeverABusyOne) {
  qv::testing::TempDir tmp;
  fs::path dir(tmp.path());
  for (const char* name : {".quorvantix.tmp.1", ".quorvantix.tmp.18446744073709551615"}) {
    std::ofstream(dir / name) << "export QUORVANTIX_CODEX_KEY='sk'";
  }
  fs::create_symlink(dir / "kept.txt", dir / ".quorvantix.tmp.7");  // removed, never followed
  std::ofstream(dir / "kept.txt") << "mine";
  std::ofstream(dir / ".quorvantix.tmp.") << "not ours";
  std::ofstream(dir / ".quorvantix.tmp.12a") << "not ours";
  std::ofstream(dir / ".settings.json.tmp-1") << "not ours";
  fs::create_directory(dir / ".quorvantix.tmp.9");
  EXPECT_EQ(removeStaleTemps(dir.string()), 3u);
  EXPECT_EQ(entries(dir),
            (std::vector<std::string>{".quorvantix.tmp.", ".quorvantix.tmp.12a",
                                      ".quorvantix.tmp.9", ".settings.json.tmp-1", "kept.txt"}));
  EXPECT_EQ(removeStaleTemps((dir / "missing").string()), 0u);

  // A sweep beside a busy writer never takes the file it is about to rename.
  fs::path target = dir / "big.json";
  const std::string data(1 << 18, 'x');
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) removeStaleTemps(dir.string());
  });
  int failed = 0;
  for (int i = 0; i < 100; ++i) failed += writeFileAtomic(target.string(), data, 0600) ? 0 : 1;
  done = true;
  sweeper.join();
  EXPECT_EQ(failed, 0);
}

// makeDirs makes every missing folder of the path with exactly the mode it
// is given, whatever the umask takes away or would leave; keeps a folder
// that is there with its own mode; and names the file that stands in the way.
TEST(MakeDirsTest, MakesTheMissingFoldersAndNamesWhatIsInTheWay) {
  qv::testing::TempDir tmp;
  const fs::path root(tmp.path());
  const mode_t old = ::umask(000);
  ASSERT_TRUE(makeDirs((root / "a/b/c").string(), 0700));
  for (const char* folder : {"a", "a/b", "a/b/c"})
    EXPECT_EQ(modeOf(root / folder), 0700u) << folder;

  ::umask(077);
  fs::permissions(root / "a", fs::perms(0750));
  ASSERT_TRUE(makeDirs((root / "a//b/./d/e").string(), 0755));
  EXPECT_EQ(modeOf(root / "a"), 0750u);
  EXPECT_EQ(modeOf(root / "a/b/d"), 0755u);
  EXPECT_EQ(modeOf(root / "a/b/d/e"), 0755u);
  EXPECT_TRUE(makeDirs((root / "a/b/c").string(), 0755)) << "an existing path is fine";
  EXPECT_EQ(modeOf(root / "a/b/c"), 0700u);
  ASSERT_TRUE(makeFolder((root / "f").string(), 0755));
  EXPECT_EQ(modeOf(root / "f"), 0755u);
  EXPECT_FALSE(makeFolder((root / "f").string(), 0755)) << "a folder there already";
  ::umask(old);

  std::ofstream(root / "file") << "x";
  auto blocked = makeDirs((root / "file/sub").string(), 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + (root / "file").string() + ": Not a directory");
  EXPECT_FALSE(fs::exists(root / "file/sub"));
}

// A reader's limit holds whatever the file's size: at the limit the bytes
// are read, one byte over (or a sparse file of any size) is refused at once
// with the file and the limit as its detail, and the reader without a limit
// of its own stops at the default.
TEST(ReadFileTest, AFileOverItsLimitIsRefusedBeforeItsBytesAreHeld) {
  ::qv::testing::TempDir dir;
  const std::string path = dir.path() + "/f";
  struct Case {
    std::uintmax_t size;
    std::uint64_t limit;
    bool read;
  };
  for (const Case& c : {Case{0, 0, true}, Case{10, 10, true}, Case{11, 10, false},
                        Case{std::uintmax_t{8} << 30, 4u << 20, false},
                        Case{kDefaultReadLimit, kDefaultReadLimit, true},
                        Case{kDefaultReadLimit + 1, kDefaultReadLimit, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    { std::ofstream(path, std::ios::trunc); }
    fs::resize_file(path, c.size);
    auto got = c.limit == kDefaultReadLimit ? qv::readFile(path)
                                            : qv::readFile(path, Links::kFollow, c.limit);
    if (c.read) {
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->size(), c.size);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errTooLarge));
    const FileTooLarge* what = got.error().detail<FileTooLarge>();
    ASSERT_NE(what, nullptr);
    EXPECT_EQ(what->path, path);
    EXPECT_EQ(what->limit, c.limit);
    EXPECT_FALSE(readFileText(path, c.limit).has_value());
  }
}

TEST(ErrnoTextTest, NamesTheStepThePathAndTheReason) {
  EXPECT_EQ(errnoText("open", "/x/y", ENOENT), "open /x/y: No such file or directory");
  EXPECT_FALSE(errnoError("open", "/x", ENOENT).is(errNoSpace));
  const Error full = errnoError("write", "/x", ENOSPC);
  EXPECT_TRUE(full.is(errNoSpace));
  EXPECT_TRUE(lacksSpace(full));
}

}  // namespace
}  // namespace qv
