#include "runtime/platform/workdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

using ::qv::testing::readFile;
using ::qv::testing::writeFile;

// A private home folder per test and the work-folder store on it.
class WorkDirTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_.emplace("qv-workdir");
    home_ = dir_->path();
    folders_ = std::make_unique<WorkFolders>(home_.string());
  }
  // A test may take the home's permissions away; the folder is removed
  // with them given back.
  void TearDown() override {
    folders_.reset();
    std::error_code ec;
    fs::permissions(home_, fs::perms::owner_all, ec);
    dir_.reset();
  }
  // Makes a folder under the home and returns its path.
  std::string dir(const std::string& name) {
    fs::path p = home_ / name;
    fs::create_directories(p);
    return p.string();
  }
  fs::path store() const { return home_ / ".quorvantix" / "workspace-dirs.json"; }
  nlohmann::json storeJson() const { return nlohmann::json::parse(readFile(store())); }

  // Made afresh by every SetUp, so a case of a table can start over.
  std::optional<::qv::testing::TempDir> dir_;
  fs::path home_;
  std::unique_ptr<WorkFolders> folders_;
};

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a///b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../..", "/"},
      {"a/../../b", "../b"},
      {"./x/", "x"},
      {"/a/b/", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST_F(WorkDirTest, SetWorkDirTable) {
  // Each case may prepare the home, then makes one request and checks the
  // answer, the store file and the state's snapshot.
  struct Case {
    std::string name;
    std::function<std::string(WorkDirTest&)> prepare;  // returns the request text
    std::string wantError;                             // empty: success expected
    std::function<void(WorkDirTest&, const WorkDirChoice&)> check;
  };
  std::vector<Case> cases = {
      {"blank and trailing slash are cleaned away",
       [](WorkDirTest& t) { return "  \t" + t.dir("proj") + "/ \n"; }, "",
       [](WorkDirTest& t, const WorkDirChoice& got) {
         EXPECT_EQ(got.workDir, (t.home_ / "proj").string());
         EXPECT_EQ(t.storeJson()["workDir"], (t.home_ / "proj").string());
         EXPECT_EQ(readFile(t.store()).back(), '\n');
       }},
      {"relative path", [](WorkDirTest&) { return std::string("proj"); },
       "请选择完整的本机文件夹路径", nullptr},
      {"line feed inside", [](WorkDirTest& t) { return t.dir("a") + "\nb"; },
       "文件夹路径无效，请重新选择", nullptr},
      {"NUL inside", [](WorkDirTest& t) { return t.dir("a") + std::string("\0b", 2); },
       "文件夹路径无效，请重新选择", nullptr},
      {"missing folder", [](WorkDirTest& t) { return (t.home_ / "nope").string(); },
       "所选文件夹不存在或无法访问", nullptr},
      {"a file is not a folder",
       [](WorkDirTest& t) {
         writeFile(t.home_ / "file", "x");
         return (t.home_ / "file").string();
       },
       "所选文件夹不存在或无法访问", nullptr},
      {"exactly 1024 bytes passes the length test",
       [](WorkDirTest& t) {
         // An existing folder padded with "/." up to 1024 bytes cleans back to it.
         std::string p = t.dir("len");
         if ((1024 - p.size()) % 2 == 1) p += "/";
         while (p.size() < 1024) p += "/.";
         EXPECT_EQ(p.size(), 1024u);
         return p;
       },
       "",
       [](WorkDirTest& t, const WorkDirChoice& got) {
         EXPECT_EQ(got.workDir, (t.home_ / "len").string());
       }},
      {"1025 bytes fails",
       [](WorkDirTest& t) {
         std::string p = t.dir("len");
         if ((1025 - p.size()) % 2 == 1) p += "/";
         while (p.size() < 1025) p += "/.";
         EXPECT_EQ(p.size(), 1025u);
         return p;
       },
       "文件夹路径无效，请重新选择", nullptr},
      {"a folder already in the list moves to the front",
       [](WorkDirTest& t) {
         for (auto n : {"a", "b", "c"}) EXPECT_TRUE(t.folders_->setWorkDir(t.dir(n)));
         return t.dir("a");
       },
       "",
       [](WorkDirTest& t, const WorkDirChoice& got) {
         std::vector<std::string> want = {t.dir("a"), t.dir("c"), t.dir("b")};
         EXPECT_EQ(got.recentDirs, want);
         EXPECT_EQ(t.storeJson()["recentDirs"], want);
       }},
      {"six folders keep the last five",
       [](WorkDirTest& t) {
         for (auto n : {"1", "2", "3", "4", "5"}) EXPECT_TRUE(t.folders_->setWorkDir(t.dir(n)));
         return t.dir("6");
       },
       "",
       [](WorkDirTest& t, const WorkDirChoice& got) {
         std::vector<std::string> want = {t.dir("6"), t.dir("5"), t.dir("4"), t.dir("3"),
                                          t.dir("2")};
         EXPECT_EQ(got.recentDirs, want);
         EXPECT_EQ(t.folders_->workDirSnapshot().recentDirs, want);
       }},
      {"a deleted folder drops out",
       [](WorkDirTest& t) {
         EXPECT_TRUE(t.folders_->setWorkDir(t.dir("gone")));
         EXPECT_TRUE(t.folders_->setWorkDir(t.dir("kept")));
         fs::remove(t.home_ / "gone");
         EXPECT_EQ(t.folders_->workDirSnapshot().recentDirs,
                   std::vector<std::string>{t.dir("kept")});
         return t.dir("new");
       },
       "",
       [](WorkDirTest& t, const WorkDirChoice& got) {
         std::vector<std::string> want = {t.dir("new"), t.dir("kept")};
         EXPECT_EQ(got.recentDirs, want);
       }},
      {"reset keeps the recent list and shows the default",
       [](WorkDirTest& t) {
         EXPECT_TRUE(t.folders_->setWorkDir(t.dir("a")));
         return std::string(" \u3000 ");
       },
       "",
       [](WorkDirTest& t, const WorkDirChoice& got) {
         EXPECT_EQ(got.workDir, (t.home_ / "quorvantix-workspace").string());
         auto j = t.storeJson();
         EXPECT_FALSE(j.contains("workDir"));
         EXPECT_EQ(j["recentDirs"], std::vector<std::string>{t.dir("a")});
         EXPECT_EQ(t.folders_->workDirSnapshot().workDir,
                   (t.home_ / "quorvantix-workspace").string());
       }},
      {"a store of invalid JSON is overwritten by a new choice",
       [](WorkDirTest& t) {
         writeFile(t.store(), "{not json");
         auto snap = t.folders_->workDirSnapshot();
         EXPECT_EQ(snap.workDir, (t.home_ / "quorvantix-workspace").string());
         EXPECT_TRUE(snap.recentDirs.empty());
         return t.dir("x");
       },
       "",
       [](WorkDirTest& t, const WorkDirChoice&) {
         EXPECT_EQ(t.storeJson()["workDir"], t.dir("x"));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string request = c.prepare(*this);
    std::string before = fs::exists(store()) ? readFile(store()) : "<none>";
    auto got = folders_->setWorkDir(request);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      EXPECT_EQ(fs::exists(store()) ? readFile(store()) : "<none>", before);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    if (c.check) c.check(*this, *got);
  }
}

TEST_F(WorkDirTest, StoreFileFormAndModes) {
  std::string a = dir("a");
  ASSERT_TRUE(folders_->setWorkDir(a));
  EXPECT_EQ(readFile(store()),
            "{\n  \"workDir\": \"" + a + "\",\n  \"recentDirs\": [\n    \"" + a + "\"\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary files stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(store().parent_path()), {}), 1);
}

TEST_F(WorkDirTest, SaveFailureSaysSo) {
  // A folder in the store's place makes every write fail, also for root.
  fs::create_directories(store());
  for (std::string req : {dir("b"), std::string()}) {
    auto got = folders_->setWorkDir(req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "没能保存工作目录设置，请再试一次");
  }
  EXPECT_TRUE(fs::is_directory(store()));
  EXPECT_EQ(std::distance(fs::directory_iterator(store().parent_path()), {}), 1);
}

TEST_F(WorkDirTest, ReadSkipsKeysOfWrongType) {
  std::string a = dir("a"), b = dir("b");
  struct Case {
    std::string text;
    std::string wantDir;
    std::vector<std::string> wantRecent;
  } cases[] = {
      {R"({"workDir": 5, "recentDirs": [")" + a + R"("]})", "", {a}},
      {R"({"workDir": ")" + a + R"(", "recentDirs": "x"})", a, {}},
      {R"({"recentDirs": [1, ")" + b + R"(", null]})", "", {b}},
      {R"([")" + a + R"("])", "", {}},
  };
  for (const auto& c : cases) {
    writeFile(store(), c.text);
    auto s = folders_->readWorkDirStore();
    EXPECT_EQ(s.workDir, c.wantDir) << c.text;
    EXPECT_EQ(s.recentDirs, c.wantRecent) << c.text;
  }
}

TEST_F(WorkDirTest, SnapshotCleansAndDeduplicatesWithoutWriting) {
  std::string a = dir("a"), b = dir("b");
  std::string text = R"({"workDir": "relative", "recentDirs": [" )" + a + R"(/ ", ")" + a +
                     R"(", "", ")" + (home_ / "missing").string() + R"(", ")" + b + R"(//"]})";
  writeFile(store(), text);
  auto snap = folders_->workDirSnapshot();
  EXPECT_EQ(snap.workDir, (home_ / "quorvantix-workspace").string());
  EXPECT_EQ(snap.recentDirs, (std::vector<std::string>{a, b}));
  EXPECT_EQ(readFile(store()), text);
}

TEST_F(WorkDirTest, DefaultFolderAndLaunchFolder) {
  // Without a Desktop folder the default sits in the home and a launch makes it.
  EXPECT_EQ(folders_->defaultWorkspaceDir(), (home_ / "quorvantix-workspace").string());
  EXPECT_EQ(folders_->resolveLaunchWorkDir(), (home_ / "quorvantix-workspace").string());
  EXPECT_TRUE(fs::is_directory(home_ / "quorvantix-workspace"));

  // With a Desktop folder the default moves there; computing it creates nothing.
  dir("Desktop");
  EXPECT_EQ(folders_->defaultWorkspaceDir(), (home_ / "Desktop" / "Quorvantix工作区").string());
  EXPECT_FALSE(fs::exists(home_ / "Desktop" / "Quorvantix工作区"));

  // A usable stored folder wins.
  std::string a = dir("a");
  ASSERT_TRUE(folders_->setWorkDir(a));
  EXPECT_EQ(folders_->resolveLaunchWorkDir(), a);

  // When the default cannot be created the launch starts in the home folder.
  fs::remove(a);
  fs::remove(home_ / "Desktop");
  fs::remove(home_ / "quorvantix-workspace");
  writeFile(home_ / "quorvantix-workspace", "a file in the way");
  EXPECT_EQ(folders_->resolveLaunchWorkDir(), home_.string());
}

}  // namespace
}  // namespace qv::runtime
