/*
 * Tests the import of command-line tools and the lookup of desktop installers from an offline
 * bundle. The fixture writes a small bundle whose records hold paths under a foreign build root,
 * with a manifest that lists the SHA-256 of its files. Each test then alters that bundle or the
 * installed tree and asks a tool manager again. Three outcomes are told apart: handled, not
 * handled because there is no manifest, and an error because the bundle is present but unfit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/crypto.h"
#include "installer/tool_manager.h"
#include "installer/tool_test_util.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using ::qv::testing::readFile;
using ::qv::testing::writeFile;

// Gives 0 when the path cannot be read. An unchanged number across an import shows that the file
// was not replaced by a new one.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A bundle built on another machine into /build/out, placed in the
// resources of an application bundle beside a copy of an engine program.
class OfflineImport : public ToolTreeTest {
 public:
  void SetUp() override {
    ToolTreeTest::SetUp();
    const fs::path app = root_ / "Q.app/Contents";
    fs::create_directories(app / "MacOS");
    fs::copy_file("/bin/true", app / "MacOS/quorvantix-engine");
    // Set before a test creates its manager; bundle_ sits in the Resources folder next to this
    // program's MacOS folder.
    platform_->program = (app / "MacOS/quorvantix-engine").string();
    bundle_ = app / "Resources/quorvantix-offline";
    const std::string build = "/build/out/tools";
    file("tools/node/v24.1.0/bin/node",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo v24.1.0; exit 0; }\nexec /bin/sh \"$@\"\n");
    file("tools/node/active.json", R"({"path":")" + build + R"(/node/v24.1.0/bin/node"})");
    file("tools/codex/0.9.0-ab/lib/node_modules/@openai/codex/bin/codex.js",
         "echo codex-cli 0.9.0\n");
    file("tools/codex/active.json",
         R"({"program":")" + build + R"(/node/v24.1.0/bin/node","args":[")" + build +
             R"(/codex/0.9.0-ab/lib/node_modules/@openai/codex/bin/codex.js"],"version":"0.9.0"})");
    // This program lies outside the build root, so the record cannot be relocated; the Claude row
    // of the refusals relies on it.
    file("tools/claude/active.json", R"({"program":"/usr/bin/claude","version":"1.0.0"})");
    file("gui/claude.dmg", "disk image");
    // files_ is copied here. A test that calls file() later has to assign manifest_["files"] again
    // and write the manifest, or the old sums stay in force.
    manifest_ = {{"os", kPlatformProfile.goos},
                 {"arch", kPlatformProfile.arch},
                 {"buildRoot", build},
                 {"files", files_},
                 {"gui",
                  {{"claude",
                    {{"URL", "https://x.invalid/c.dmg"},
                     {"FallbackURL", ""},
                     {"SHA256", ""},
                     {"SHA1", ""},
                     {"Version", "1.2"},
                     {"Format", "dmg"}}}}}};
    writeManifest();
  }
  // Writes the bytes and records their sum under the same relative name. Calling writeFile
  // directly leaves the recorded sum stale, which is how a changed file is simulated.
  void file(const std::string& name, const std::string& bytes) {
    writeFile(bundle_ / name, bytes);
    files_[name] = sha256Hex(bytes);
  }
  void writeManifest() { writeFile(bundle_ / "manifest.json", manifest_.dump(2)); }
  fs::path bundle_;
  Json files_ = Json::object();
  Json manifest_;
};

TEST_F(OfflineImport, InstallsRelocatedAndSkipsWhatIsInPlace) {
  auto m = manager();
  std::vector<std::string> lines;
  auto handled = m.offline().importCLI({}, core::Agent::Codex,
                                       [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(handled) << handled.error().message();
  EXPECT_TRUE(*handled);
  EXPECT_EQ(lines, std::vector<std::string>{"正在使用随包提供的离线命令行资源……"});
  const std::string node = (tools() / "node/v24.1.0/bin/node").string();
  // Only the prefix changes: /build/out/tools/node/v24.1.0/bin/node becomes the same tail under
  // tools().
  EXPECT_EQ(readFile(tools() / "node/active.json"), R"({"path":")" + node + R"("})");
  auto entry = m.npm().readEntry(core::Agent::Codex);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->program, node);
  EXPECT_EQ(entry->args,
            std::vector<std::string>{
                (tools() / "codex/0.9.0-ab/lib/node_modules/@openai/codex/bin/codex.js").string()});
  EXPECT_EQ(m.node().path(), node);
  EXPECT_TRUE(m.rows().state(core::Agent::Codex).cliInstalled);
  EXPECT_EQ(::qv::testing::modeOf(node), 0700u);
  EXPECT_TRUE(fs::exists(tools() / "bin/codex"));
  EXPECT_EQ(platform_->pathBlocks.load(), 1);
  // Claude's files were not part of this import.
  EXPECT_FALSE(fs::exists(tools() / "claude"));

  // A second import copies nothing and still writes both records and the
  // launcher again.
  const ino_t before = inodeOf(node);
  // The launcher is removed and the record emptied, so that finding them whole afterwards can only
  // be the work of the second import.
  fs::remove(tools() / "bin/codex");
  writeFile(tools() / "codex/active.json", "{}");
  ASSERT_TRUE(manager().offline().importCLI({}, core::Agent::Codex, [](const std::string&) {}));
  EXPECT_EQ(inodeOf(node), before);
  EXPECT_TRUE(fs::exists(tools() / "bin/codex"));
  EXPECT_EQ(manager().npm().readEntry(core::Agent::Codex), entry);
}

// Each row spoils one thing in a good bundle and expects the exact message, which also shows which
// check refused it.
TEST_F(OfflineImport, RefusalsTable) {
  struct Case {
    const char* name;
    // Receives the fixture after SetUp; a change to manifest_ counts only once writeManifest has
    // run.
    std::function<void(OfflineImport&)> spoil;
    core::Agent agent;
    std::string error;
  } cases[] = {
      {"another processor",
       [](OfflineImport& t) {
         t.manifest_["arch"] = "arm64";
         t.writeManifest();
       },
       core::Agent::Codex, "离线资源包与这台电脑不匹配"},
      {"no build root",
       [](OfflineImport& t) {
         t.manifest_["buildRoot"] = "";
         t.writeManifest();
       },
       core::Agent::Codex, "离线资源包与这台电脑不匹配"},
      {"not a manifest", [](OfflineImport& t) { writeFile(t.bundle_ / "manifest.json", "[1"); },
       core::Agent::Codex, "离线资源包与这台电脑不匹配"},
      {"a changed file",
       [](OfflineImport& t) {
         writeFile(t.bundle_ / "tools/node/v24.1.0/bin/node", "#!/bin/sh\nrm -rf ~\n");
       },
       core::Agent::Codex, "离线资源校验失败，请重新获取完整资源包"},
      {"a deleted file",
       [](OfflineImport& t) { fs::remove(t.bundle_ / "tools/node/v24.1.0/bin/node"); },
       core::Agent::Codex, "离线资源路径无效"},
      {"a file that leaves through a link",
       [](OfflineImport& t) {
         // The old file goes first because create_symlink fails on an existing path. The target's
         // bytes do not match the recorded sum either, so the path message shows that the path is
         // judged before the sum.
         fs::remove(t.bundle_ / "tools/node/v24.1.0/bin/node");
         writeFile(t.root_ / "outside", "#!/bin/sh\necho v24.1.0\n");
         fs::create_symlink(t.root_ / "outside", t.bundle_ / "tools/node/v24.1.0/bin/node");
       },
       core::Agent::Codex, "离线资源路径无效"},
      {"a key that climbs out",
       [](OfflineImport& t) {
         // Two of the four ".." undo tools/node and the other two climb above the bundle, so the
         // name would end at Q.app/Contents/x.
         t.manifest_["files"]["tools/node/../../../../x"] = std::string(64, '0');
         t.writeManifest();
       },
       core::Agent::Codex, "unsafe archive entry"},
      {"a record outside the build root", [](OfflineImport&) {}, core::Agent::Claude,
       "离线安装记录无效"},
      {"a runtime record that is no JSON",
       [](OfflineImport& t) {
         // The sum is renewed along with the bytes, so the file passes the checksum and the
         // refusal comes from reading the record.
         t.file("tools/node/active.json", "{");
         t.manifest_["files"] = t.files_;
         t.writeManifest();
       },
       core::Agent::Codex, "离线运行环境记录无效"},
      {"a tool that does not start",
       [](OfflineImport& t) {
         // With matching sums and a record inside the build root, what is left to fail is running
         // the tool, which now exits with 1.
         t.file("tools/codex/0.9.0-ab/lib/node_modules/@openai/codex/bin/codex.js", "exit 1\n");
         t.file(
             "tools/codex/active.json",
             R"({"program":"/build/out/tools/node/v24.1.0/bin/node","args":["/build/out/tools/codex/0.9.0-ab/lib/node_modules/@openai/codex/bin/codex.js"]})");
         t.manifest_["files"] = t.files_;
         t.writeManifest();
       },
       core::Agent::Codex, "离线命令行启动验证失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils a fresh machine and bundle.
    fs::remove_all(root_);
    // file() only adds or overwrites names, so the map is emptied before SetUp fills it again;
    // manifest_ is assigned whole there.
    files_ = Json::object();
    SetUp();
    c.spoil(*this);
    auto result = manager().offline().importCLI({}, c.agent, [](const std::string&) {});
    // An error, not a false result: installCLI returns it to its caller and does not go on to npm.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST_F(OfflineImport, NoBundleAndDesktopInstallers) {
  auto m = manager();
  auto gui = m.offline().gui(core::Agent::Claude);
  ASSERT_TRUE(gui) << gui.error().message();
  EXPECT_EQ(gui->first, (bundle_ / "gui/claude.dmg").string());
  EXPECT_EQ(gui->second.Version, "1.2");
  // The manifest lists a desktop installer for Claude alone, so this error differs from the one
  // for an absent bundle below.
  auto missing = m.offline().gui(core::Agent::Codex);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "离线资源包缺少桌面版");
  // Without a bundle both importers say "missing": the network is used.
  fs::remove(bundle_ / "manifest.json");
  // The same manager found the bundle a moment ago, so the manifest has to be looked for on each
  // call.
  auto none = m.offline().gui(core::Agent::Claude);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errOfflineMissing));
  auto handled = m.offline().importCLI({}, core::Agent::Codex, [](const std::string&) {});
  ASSERT_TRUE(handled);
  EXPECT_FALSE(*handled);
  EXPECT_FALSE(fs::exists(tools() / "codex"));
}

}  // namespace
}  // namespace qv::installer
