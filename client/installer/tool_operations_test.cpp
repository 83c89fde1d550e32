// Opening a desktop app: the executable that its Info.plist names, started
// with exactly the environment it is given, in a session of its own; names
// that lead out of the app refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/build_config.h"
#include "base/test_settings.h"
#include "installer/tool_manager.h"
#include "installer/tool_test_util.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using LaunchTest = DesktopAppTest;

// <folder>/<bundle> whose Info.plist names executable, with a program
// Contents/MacOS/run that writes its environment, working folder, process
// and session ids to record.
std::string makeApp(const fs::path& folder, const std::string& bundle,
                    const std::string& executable, const fs::path& record) {
  const fs::path app = folder / bundle;
  fs::create_directories(app / "Contents/MacOS");
  qv::testing::writeFile(app / "Contents/Info.plist",
                         xmlPlist("<key>CFBundleShortVersionString</key><string>1.2</string>"
                                  "<key>CFBundleExecutable</key><string>" +
                                  executable + "</string>"));
  const fs::path run = app / "Contents/MacOS/run";
  qv::testing::writeFile(run,
                         "#!/bin/sh\n{ env; echo \"cwd=$(pwd)\"; echo \"pid=$$\"; "
                         "echo \"sid=$(ps -o sid= -p $$ | tr -d ' ')\"; } > '" +
                             record.string() + ".part' && mv '" + record.string() + ".part' '" +
                             record.string() + "'\n");
  ::chmod(run.c_str(), 0755);
  return app.string();
}

// The record's lines once the program has written it.
std::vector<std::string> recordLines(const fs::path& record) {
  for (int i = 0; i < 300 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> lines;
  if (!fs::exists(record)) return lines;
  std::string text = qv::testing::readFile(record);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST_F(LaunchTest, CodexGetsItsKeyOnceInASessionOfItsOwn) {
  const fs::path home = platform_->homeDir();
  const fs::path record = root_ / "record";
  makeApp(home / "Applications", "ChatGPT.app", "run", record);
  qv::testing::ScopedEnv inherited("QUORVANTIX_CODEX_KEY", "sk-inherited-key");
  auto m = manager();
  ASSERT_TRUE(m.launchGUI(core::Agent::Codex, "sk-this-connection", build::testOrigin()));

  const auto lines = recordLines(record);
  ASSERT_FALSE(lines.empty());
  int keys = 0;
  std::string pid, sid, cwd;
  for (const auto& l : lines) {
    if (l.starts_with("QUORVANTIX_CODEX_KEY=")) {
      ++keys;
      EXPECT_EQ(l, "QUORVANTIX_CODEX_KEY=sk-this-connection");
    }
    if (l.starts_with("pid=")) pid = l.substr(4);
    if (l.starts_with("sid=")) sid = l.substr(4);
    if (l.starts_with("cwd=")) cwd = l.substr(4);
  }
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(cwd, home.string());
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(sid, pid) << "the app leads a session of its own";
}

TEST_F(LaunchTest, ExecutableNamesThatLeadOutOfTheAppAreRefused) {
  const fs::path apps = root_ / "Applications";
  const fs::path record = root_ / "record";
  fs::create_directories(apps);
  for (const std::string name : {"../../../../bin/sh", "MacOS/run", "..", ".", "", "outside"}) {
    const std::string app = makeApp(apps, "Claude.app", name, record);
    // A link in Contents/MacOS that leads to a program elsewhere.
    if (!fs::exists(fs::path(app) / "Contents/MacOS/outside"))
      fs::create_symlink("/bin/sh", fs::path(app) / "Contents/MacOS/outside");
    Status started =
        startGUI(builtMacPrograms(), GUIApp{app, "1.2"}, {"PATH=/usr/bin:/bin"}, root_.string());
    ASSERT_FALSE(started) << name;
    EXPECT_EQ(started.error().message(), "桌面版的程序名无效，已停止打开") << name;
    fs::remove_all(app);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(LaunchTest, WithoutAnAppTheUserIsToldToInstallIt) {
  auto m = manager();
  Status launched = m.launchGUI(core::Agent::Claude, "sk-some-key-1234", build::testOrigin());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), "请先安装桌面版");
}

// An update of both parts leaves the desktop app alone unless the newest
// release is newer than the installed one. Nothing can be fetched here, so
// every part that is tried fails and is named in the error.
TEST_F(LaunchTest, AnUpdateTouchesTheDesktopAppOnlyForANewerRelease) {
  ToolManagerOptions options;
  options.desktopApps = true;
  ToolManager m(platform_, options);
  const fs::path app = bundle(user(), "Claude.app", versionPlist("1.2"));
  m.desktop().refresh({}, core::Agent::Claude);
  ASSERT_EQ(m.rows().state(core::Agent::Claude).guiVersion, "1.2");
  const struct {
    const char* latest;  // recorded in order; "" keeps the one before
    bool tried;
  } cases[] = {{"", false}, {"1.2", false}, {"1.1", false}, {"1.10", true}};
  for (const auto& c : cases) {
    m.rows().recordLatest(core::Agent::Claude, "", c.latest);
    Status updated = m.install(std::stop_token{}, core::Agent::Claude, Component::Update, {});
    ASSERT_FALSE(updated) << c.latest;
    const std::string text = updated.error().message();
    EXPECT_TRUE(text.starts_with(c.tried ? "" : "CLI没有完成：")) << c.latest << ": " << text;
    EXPECT_EQ(text.find("桌面版") != std::string::npos, c.tried) << c.latest << ": " << text;
    EXPECT_EQ(qv::testing::readFile(app / "Contents/Info.plist"), versionPlist("1.2"));
  }
}

}  // namespace
}  // namespace qv::installer
