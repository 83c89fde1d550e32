/*
 * Runs a DesktopGateway on the files of a test home and compares exact bytes, modes and error
 * texts. The helpers spell out the expected canonical text by hand instead of calling
 * gatewayFileText, so a change of format shows up as a failure. Several tests take a Tree before
 * and after a call, which reveals a changed, created or deleted file among the four gateway files
 * and the backup. Table-driven tests wipe the home before each case but keep the same gateway,
 * which works because it holds no file contents in memory.
 */
#include "installer/desktop_gateway.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "base/build_config.h"
#include "base/files.h"
#include "base/strings.h"
#include "installer/tool_test_util.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using ::qv::testing::modeOf;
using ::qv::testing::readFile;
using ::qv::testing::writeFile;

const std::string kID = kGatewayConfigID;

std::string settingsText() { return "{\n  \"deploymentMode\": \"3p\"\n}\n"; }

// The key is inserted as it stands, so a caller passes it already escaped. The lines follow the
// sorted key order of the canonical form.
std::string gatewayText(const std::string& key, const std::string& more = "") {
  return "{\n" + more + "  \"inferenceGatewayApiKey\": \"" + key +
         "\",\n  \"inferenceGatewayAuthScheme\": \"bearer\",\n  \"inferenceGatewayBaseUrl\": \"" +
         build::kServiceOrigin + "\",\n  \"inferenceProvider\": \"gateway\"\n}\n";
}

// The index as written into a home that had none: a single appended entry, with appliedId sorted
// ahead of entries.
std::string indexText() {
  return "{\n  \"appliedId\": \"" + kID + "\",\n  \"entries\": [\n    {\n      \"id\": \"" + kID +
         "\",\n      \"name\": \"Quorvantix\"\n    }\n  ]\n}\n";
}

core::DesktopCatalogPayload catalog(bool enabled, const std::string& defaultModel,
                                    std::vector<std::pair<std::string, std::string>> models) {
  core::DesktopCatalogPayload c;
  c.enabled = enabled;
  c.defaultModel = defaultModel;
  for (auto& [id, name] : models) {
    core::DesktopCatalogModel m;
    m.id = id;
    m.displayName = name;
    c.models.push_back(m);
  }
  return c;
}

// The home's gateway files and the backup, each file's bytes or nothing.
using Tree = std::map<std::string, std::optional<std::string>>;

class GatewayTest : public DesktopAppTest {
 public:
  // The home and programs_ come from the base class, so its SetUp runs before the gateway is built
  // from them.
  void SetUp() override {
    DesktopAppTest::SetUp();
    gateway_ = std::make_unique<DesktopGateway>(h(), programs_);
  }
  std::string h() const { return home().string(); }
  std::vector<std::string> files() const { return desktopGUIFiles(h()); }
  std::string file(int i) const { return files()[static_cast<std::size_t>(i)]; }
  Status configure(const std::string& key, const core::DesktopCatalogPayload* c = nullptr,
                   core::Agent agent = core::Agent::Claude) {
    return gateway_->configureDesktopGUIWithCatalog(agent, build::kServiceOrigin, key, c);
  }
  // Each path gets an entry, with nullopt for a missing file, so a missing file and an empty one
  // compare as different.
  Tree tree() const {
    Tree t;
    std::vector<std::string> paths = files();
    paths.push_back(guiBackupPath(h()));
    for (const auto& p : paths)
      t[p] = fs::exists(p) ? std::optional<std::string>(readFile(p)) : std::nullopt;
    return t;
  }
  std::unique_ptr<DesktopGateway> gateway_;
};

std::string errorOf(const Status& s) { return s ? "" : s.error().message(); }

TEST_F(GatewayTest, FirstWriteCreatesFourFilesAndRestoreRemovesThem) {
  // The key mixes <, & and > with U+2028, so the file must hold their escapes and not the raw
  // characters.
  ASSERT_TRUE(configure("sk-<&>\u2028"));
  const std::string key = "sk-\\u003c\\u0026\\u003e\\u2028";
  const std::string want[] = {settingsText(), settingsText(), gatewayText(key), indexText()};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(readFile(file(i)), want[i]) << file(i);
    EXPECT_EQ(modeOf(file(i)), 0600);
  }
  // Compact, paths in byte order, no data for files that did not exist.
  std::map<std::string, std::string> records;
  for (int i = 0; i < 4; ++i)
    records[file(i)] = "{\"existed\":false,\"applied\":\"" + base64Encode(want[i]) + "\"}";
  std::string backup = "{";
  // The text is longer than one character as soon as a record follows the opening brace, so a
  // comma goes between records and not before the first.
  for (const auto& [path, record] : records)
    backup += (backup.size() > 1 ? "," : "") + ("\"" + path + "\":" + record);
  backup += "}";
  EXPECT_EQ(readFile(guiBackupPath(h())), backup);
  EXPECT_EQ(modeOf(guiBackupPath(h())), 0600);
  EXPECT_FALSE(gateway_->desktopGUIEdited());

  // A write that a killed engine left half done goes with the restore.
  const fs::path stale = fs::path(file(1)).parent_path() / (std::string(kTempPrefix) + "123");
  writeFile(stale, "{");
  ASSERT_TRUE(gateway_->restoreDesktopGUI());
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& [path, bytes] : tree()) EXPECT_FALSE(bytes) << path;
  // The folders made for the files stay.
  EXPECT_TRUE(fs::is_directory(fs::path(file(2)).parent_path()));
  EXPECT_FALSE(gateway_->desktopGUIEdited());
}

TEST_F(GatewayTest, RefusalsLeaveEveryFileAsItWas) {
  // The path has the right ending but lies under another home, so comparing file names alone would
  // not refuse it.
  const std::string otherHome =
      "/elsewhere/Library/Application Support/Claude/claude_desktop_config.json";
  struct Case {
    const char* name;
    std::map<int, std::string> files;  // gateway file -> bytes; 4 is the backup
    core::Agent agent;
    std::string key;
    std::string origin;
    std::string error;
  } cases[] = {
      {"empty key", {}, core::Agent::Claude, "", build::kServiceOrigin, "请先接上这个助手"},
      {"another origin", {}, core::Agent::Claude, "sk", "https://evil.invalid", "请先接上这个助手"},
      {"an empty settings file",
       {{0, ""}},
       core::Agent::Claude,
       "sk",
       build::kServiceOrigin,
       "桌面版现有配置无法读取，请先检查配置"},
      {"a null entry file",
       {{2, "null"}},
       core::Agent::Claude,
       "sk",
       build::kServiceOrigin,
       "桌面版现有配置无法读取，请先检查配置"},
      {"an array for settings",
       {{1, "[1]"}},
       core::Agent::Claude,
       "sk",
       build::kServiceOrigin,
       "桌面版现有配置无法读取，请先检查配置"},
      {"entries that are no list",
       {{3, R"({"entries":{"id":"x"}})"}},
       core::Agent::Claude,
       "sk",
       build::kServiceOrigin,
       "桌面版配置列表格式无效"},
      {"a backup that is no object",
       {{4, "[]"}},
       core::Agent::Claude,
       "sk",
       build::kServiceOrigin,
       "桌面版备份文件无法读取，请联系客服"},
      {"a backup with bad base64",
       {{4, R"({"x":{"existed":true,"data":"%%"}})"}},
       core::Agent::Claude,
       "sk",
       build::kServiceOrigin,
       "桌面版备份文件无法读取，请联系客服"},
      {"a backup made under another home",
       {{0, R"({"mine":true})"}, {4, "{\"" + otherHome + "\":{\"existed\":false}}"}},
       core::Agent::Claude,
       "sk",
       build::kServiceOrigin,
       "桌面版备份包含无效路径"},
  };
  // The record in the bad base64 case also has a path that is not a gateway file. Records are
  // decoded before their paths are checked, so the unreadable-backup error is the one expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    for (const auto& [i, bytes] : c.files) writeFile(i == 4 ? guiBackupPath(h()) : file(i), bytes);
    // Taken after the case's files are in place, so the comparison below shows that the refusal
    // itself changed nothing, the backup included.
    const Tree before = tree();
    // Calls the method directly because configure() fixes the origin, which these cases need to
    // vary.
    EXPECT_EQ(errorOf(gateway_->configureDesktopGUIWithCatalog(c.agent, c.origin, c.key, nullptr)),
              c.error);
    EXPECT_EQ(tree(), before);
  }
  // The backup of another home also stops the restore and counts as edited.
  EXPECT_EQ(errorOf(gateway_->restoreDesktopGUI()), "桌面版备份包含无效路径");
  // The files of the table's last case are still on disk here, so that case must stay last and new
  // ones go before it.
  EXPECT_TRUE(gateway_->desktopGUIEdited());
  EXPECT_EQ(readFile(file(0)), R"({"mine":true})");
}

TEST_F(GatewayTest, CodexNeedsNothing) {
  // The key is not empty and the origin is the service's because both are checked before the
  // agent. What is tested is the early success for Codex.
  ASSERT_TRUE(configure("sk", nullptr, core::Agent::Codex));
  for (const auto& [path, bytes] : tree()) EXPECT_FALSE(bytes) << path;
}

TEST_F(GatewayTest, SecondKeyChangesOnlyAppliedAndRestoreBringsBackTheUsersFiles) {
  // Differs from the canonical text in spacing, key order, number form and raw angle brackets.
  // Getting exactly this back proves that the restore uses the recorded bytes and not reformatted
  // JSON.
  const std::string mine = "{\"z\": 1.0, \"a\": \"<x>\", \"deploymentMode\": \"1p\"}";
  writeFile(file(0), mine);
  // A mode other than the 0600 expected after the restore: a record keeps bytes but no mode, so
  // the file comes back private.
  fs::permissions(file(0), fs::perms(0644));
  ASSERT_TRUE(configure("sk-one"));
  // The user's keys stay, sorted and re-indented.
  EXPECT_EQ(readFile(file(0)),
            "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"deploymentMode\": \"3p\",\n  \"z\": 1\n}\n");
  auto first = gateway_->readGUIBackups();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at(file(0)), (GUIFileBackup{true, mine, readFile(file(0))}));

  ASSERT_TRUE(configure("sk-two"));
  EXPECT_EQ(readFile(file(2)), gatewayText("sk-two"));
  auto second = gateway_->readGUIBackups();
  ASSERT_TRUE(second);
  // After the second key, data must still be what was there before the first, or the restore would
  // bring back the sk-one text. Only applied follows the files.
  for (const auto& path : files()) {
    EXPECT_EQ(second->at(path).existed, first->at(path).existed);
    EXPECT_EQ(second->at(path).data, first->at(path).data);
    EXPECT_EQ(second->at(path).applied, readFile(path));
  }
  EXPECT_NE(second->at(file(2)).applied, first->at(file(2)).applied);

  ASSERT_TRUE(gateway_->restoreDesktopGUI());
  EXPECT_EQ(readFile(file(0)), mine);
  EXPECT_EQ(modeOf(file(0)), 0600);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(fs::exists(file(i)));
  EXPECT_FALSE(fs::exists(guiBackupPath(h())));
}

TEST_F(GatewayTest, ModelListFollowsTheCatalog) {
  // The x member is unknown to the engine and must survive each case, with 1.50 rewritten as 1.5
  // by the canonical form.
  const std::string existing =
      R"({"defaultModel":"old","inferenceModels":[{"name":"kept"}],"x":[1.50]})";
  // The default is the second model, B's name equals its id and C's is empty, so this catalog
  // covers the reordering and both reasons for leaving out a label.
  const auto abc = catalog(true, "B", {{"A", "Model A"}, {"B", "B"}, {"C", ""}});
  const auto noDefault = catalog(true, "", {{"A", "A"}, {"C", "Model C"}});
  // Has a model and a default, so the removal of the list can come only from the enabled flag. The
  // next catalog is the reverse: enabled, but without models.
  const auto disabled = catalog(false, "A", {{"A", "A"}});
  const auto empty = catalog(true, "A", {});
  struct Case {
    const char* name;
    const core::DesktopCatalogPayload* catalog;
    const char* defaultModel;  // nullptr: removed
    const char* models;        // nullptr: removed
  } cases[] = {
      {"no catalog keeps the models and the default", nullptr, "old", R"([{"name":"kept"}])"},
      {"the default first, no label equal to the id", &abc, nullptr,
       R"([{"name":"B"},{"labelOverride":"Model A","name":"A"},{"name":"C"}])"},
      {"no default: catalog order", &noDefault, nullptr,
       R"([{"name":"A"},{"labelOverride":"Model C","name":"C"}])"},
      {"a disabled catalog removes the models", &disabled, nullptr, nullptr},
      {"a catalog without models removes them", &empty, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    writeFile(file(2), existing);
    ASSERT_TRUE(configure("sk", c.catalog));
    auto written = parseJson(readFile(file(2)));
    ASSERT_TRUE(written);
    // An absent key becomes an empty string on both sides. dump() keeps the quotes of a JSON
    // string, so the expected default is quoted too and cannot be confused with a missing key.
    EXPECT_EQ(written->contains("defaultModel") ? (*written)["defaultModel"].dump() : "",
              c.defaultModel ? "\"" + std::string(c.defaultModel) + "\"" : "");
    EXPECT_EQ(written->contains("inferenceModels") ? (*written)["inferenceModels"].dump() : "",
              c.models ? c.models : "");
    EXPECT_EQ((*written)["x"].dump(), "[1.5]");
    EXPECT_EQ((*written)["inferenceGatewayApiKey"], "sk");
  }
}

TEST_F(GatewayTest, IndexEntriesNamedOrAppended) {
  struct Case {
    std::string index;
    std::string entries;  // the written list, one entry per line
  } cases[] = {
      {R"({"entries":[{"id":")" + kID + R"(","name":"old"},7,{"id":")" + kID +
           R"("}],"appliedId":"x"})",
       "{\"id\":\"" + kID + "\",\"name\":\"Quorvantix\"}|7|{\"id\":\"" + kID +
           "\",\"name\":\"Quorvantix\"}"},
      {R"({"entries":[{"id":1},"s",{"id":"other","name":"Mine"}]})",
       "{\"id\":1}|\"s\"|{\"id\":\"other\",\"name\":\"Mine\"}|{\"id\":\"" + kID +
           "\",\"name\":\"Quorvantix\"}"},
      {R"({"entries":[]})", "{\"id\":\"" + kID + "\",\"name\":\"Quorvantix\"}"},
  };
  // The first index holds the engine's id twice, and both entries are named in place with nothing
  // appended. The second has a numeric id and a bare string, which are kept, and the engine's
  // entry goes to the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    fs::remove_all(home());
    writeFile(file(3), c.index);
    ASSERT_TRUE(configure("sk"));
    auto written = parseJson(readFile(file(3)));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["appliedId"], kID);
    std::string got;
    // Joining the compact dumps lets one comparison check the number, order and content of the
    // entries.
    for (const auto& e : (*written)["entries"]) got += (got.empty() ? "" : "|") + e.dump();
    EXPECT_EQ(got, c.entries);
  }
}

TEST_F(GatewayTest, RunningAppTakesNoChange) {
  const auto models = catalog(true, "A", {{"A", "A"}});
  ASSERT_TRUE(configure("sk", &models));
  // Another layout of the same content still counts as the same.
  writeFile(file(0), "{\"deploymentMode\":\"3p\"}");
  // With the backup gone, the trees below also show that an accepted call does not create one
  // while the app runs.
  fs::remove(guiBackupPath(h()));
  const fs::path app = bundle(user(), "Claude.app", versionPlist("1.0"));
  // Stays in scope to the end of the test, so the configure calls below all meet a running app.
  FakeApp running(app.string());
  const Tree before = tree();
  EXPECT_TRUE(configure("sk", &models));
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(errorOf(configure("sk-new", &models)),
            "请先保存任务并退出 Claude 桌面版，再打开以应用本站连接");
  EXPECT_EQ(tree(), before);
  // The key is again the one on disk, so the missing file alone must cause the refusal, and it
  // must not be created.
  fs::remove(file(3));
  EXPECT_EQ(errorOf(configure("sk", &models)),
            "请先保存任务并退出 Claude 桌面版，再打开以应用本站连接");
  Tree without = before;
  without[file(3)] = std::nullopt;
  EXPECT_EQ(tree(), without);
}

TEST_F(GatewayTest, EditsAndFailedWritesCountAsEdited) {
  ASSERT_TRUE(configure("sk"));
  EXPECT_FALSE(gateway_->desktopGUIEdited());
  // One trailing space leaves the JSON value equal but not the bytes, and the edit check goes by
  // bytes.
  writeFile(file(1), settingsText() + " ");
  EXPECT_TRUE(gateway_->desktopGUIEdited());
  // Writing the same bytes back clears the result: what counts is the present content, not that
  // the file was touched.
  writeFile(file(1), settingsText());
  EXPECT_FALSE(gateway_->desktopGUIEdited());
  fs::remove(file(3));
  EXPECT_TRUE(gateway_->desktopGUIEdited());
  ASSERT_TRUE(gateway_->restoreDesktopGUI());

  // The library folder is a link to nowhere: reading finds no files, but the
  // entry cannot be written, so the two settings files written before it
  // are put back.
  writeFile(file(0), R"({"user":1})");
  const fs::path library = fs::path(file(2)).parent_path();
  fs::remove_all(library);
  fs::create_symlink(root_ / "nowhere/at/all", library);
  // fs::exists follows the link, so the two library files show up as missing both before and after
  // the call.
  const Tree before = tree();
  EXPECT_EQ(errorOf(configure("sk")), "桌面版接入设置未写完，已尝试恢复原配置");
  Tree after = tree();
  // The backup is left out of this comparison: there was none before, and a failed write keeps the
  // new one.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after[file(i)], before.at(file(i))) << file(i);
  // The backup holds the originals and what was meant to be written.
  auto backups = gateway_->readGUIBackups();
  ASSERT_TRUE(backups);
  EXPECT_EQ(backups->size(), 4u);
  EXPECT_EQ(backups->at(file(0)).data, R"({"user":1})");
  // file(0) holds the user's bytes again and not the recorded applied ones, so a rolled-back
  // configuring counts as edited.
  EXPECT_TRUE(gateway_->desktopGUIEdited());
  // Removes the link itself. The library folder then does not exist, so removing its two files in
  // the restore meets ENOENT, which counts as success.
  fs::remove(library);
  ASSERT_TRUE(gateway_->restoreDesktopGUI());
  EXPECT_EQ(readFile(file(0)), R"({"user":1})");
  EXPECT_FALSE(fs::exists(file(1)));
}

}  // namespace
}  // namespace qv::installer
