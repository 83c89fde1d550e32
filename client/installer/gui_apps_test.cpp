/*
 * Lays out app bundles as folders with a chosen Info.plist and checks which one the search picks,
 * how the plist reader answers, which bundle is found among unpacked files and when an app counts
 * as running. Folders and program paths come from the fixture's base class, and both helpers call
 * the programs named in programs_. FakeApp objects play the running apps, so their scopes decide
 * what the process search can find.
 */
#include "installer/gui_apps.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "installer/mac_programs.h"
#include "installer/tool_process.h"
#include "installer/tool_test_util.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using ::qv::testing::writeFile;

// The same keys in the binary form, made with libplist.
std::string binaryPlist(const std::string& version) {
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of the nodes set in it, so freeing the dictionary below frees
  // them too.
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(version.c_str()));
  plist_dict_set_item(dict, "CFBundleName", plist_new_string("Claude"));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  // The binary form can contain zero bytes, so the string is built from the returned length and
  // not up to a terminator.
  std::string out(bytes, length);
  std::free(bytes);
  plist_free(dict);
  return out;
}

class GUIAppsTest : public DesktopAppTest {
 public:
  GUIApp inspect(core::Agent agent) {
    return inspectGUI(programs_, std::stop_token{}, std::chrono::seconds(10), home().string(),
                      agent);
  }
  // Calls the plist reader directly, because inspectGUI skips a candidate whose read fails and so
  // hides the exit code that the tests want to see.
  int plistBuddy(const std::vector<std::string>& args, std::string* output = nullptr) {
    ToolCommand command;
    command.program = programs_.plistBuddy;
    command.args = args;
    ToolRunResult run = runToolCommand(std::stop_token{}, command);
    if (output) *output = run.output;
    return run.exitCode;
  }
};

TEST_F(GUIAppsTest, InspectionOrderAndSkippedPlaces) {
  // Each case lists the bundles to create and the one that must win. In the first, ChatGPT.app in
  // the system folder beats Codex.app in the home folder: every place is tried for the first name
  // before the second name is looked at. The cases with a missing or unreadable version show that
  // such a candidate is passed over and the search goes on.
  struct Case {
    const char* name;
    std::vector<std::tuple<bool, std::string, std::string>> bundles;  // user?, name, plist
    core::Agent agent;
    std::string path;  // relative to root_, empty: not installed
    std::string version;
  } cases[] = {
      {"the name loop is the outer one",
       {{false, "ChatGPT.app", versionPlist("1.2")}, {true, "Codex.app", versionPlist("2.0")}},
       core::Agent::Codex,
       "Applications/ChatGPT.app",
       "1.2"},
      {"home folder before the system one",
       {{false, "Claude.app", versionPlist("0.9")}, {true, "Claude.app", versionPlist(" 1.0.3\n")}},
       core::Agent::Claude,
       "home/Applications/Claude.app",
       "1.0.3"},
      {"no Info.plist at home",
       {{true, "Claude.app", ""}, {false, "Claude.app", versionPlist("0.9")}},
       core::Agent::Claude,
       "Applications/Claude.app",
       "0.9"},
      {"no short version at home",
       {{true, "Claude.app", xmlPlist("<key>CFBundleName</key><string>Claude</string>")},
        {false, "Claude.app", binaryPlist("0.8")}},
       core::Agent::Claude,
       "Applications/Claude.app",
       "0.8"},
      {"a plist that is no property list",
       {{true, "ChatGPT.app", "not a plist"}, {false, "Codex.app", versionPlist("3.1")}},
       core::Agent::Codex,
       "Applications/Codex.app",
       "3.1"},
      {"a binary plist",
       {{true, "Claude.app", binaryPlist("1.4.0")}},
       core::Agent::Claude,
       "home/Applications/Claude.app",
       "1.4.0"},
      {"Claude's bundle is not Codex's",
       {{true, "Claude.app", versionPlist("1.0")}},
       core::Agent::Codex,
       "",
       ""},
      {"nothing installed", {}, core::Agent::Claude, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are emptied so that a bundle of the previous case cannot answer for this one.
    fs::remove_all(user());
    fs::remove_all(system());
    for (const auto& [inUser, name, plist] : c.bundles)
      bundle(inUser ? user() : system(), name, plist);
    const GUIApp app = inspect(c.agent);
    EXPECT_EQ(app.path, c.path.empty() ? "" : (root_ / c.path).string());
    EXPECT_EQ(app.version, c.version);
  }
}

TEST_F(GUIAppsTest, PlistBuddyStandInReadsOrFails) {
  writeFile(root_ / "xml.plist",
            xmlPlist("<key>A</key><dict><key>B</key><string>deep</string></dict>"
                     "<key>N</key><integer>42</integer><key>F</key><true/>"));
  writeFile(root_ / "bin.plist", binaryPlist("7.1"));
  writeFile(root_ / "empty.plist", "");
  // The expected exit codes fall into three groups: 0 for a value that was printed, 1 for an entry
  // or file that cannot be read, and 2 for a command other than Print or a call without "-c".
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // checked when the status is 0
  } cases[] = {
      {{"-c", "Print :CFBundleShortVersionString", (root_ / "bin.plist").string()}, 0, "7.1\n"},
      {{"-c", "Print :A:B", (root_ / "xml.plist").string()}, 0, "deep\n"},
      {{"-c", "Print :N", (root_ / "xml.plist").string()}, 0, "42\n"},
      {{"-c", "Print :F", (root_ / "xml.plist").string()}, 0, "true\n"},
      {{"-c", "Print :Missing", (root_ / "xml.plist").string()}, 1, ""},
      {{"-c", "Print :A:B:C", (root_ / "xml.plist").string()}, 1, ""},
      {{"-c", "Print :N", (root_ / "nothing.plist").string()}, 1, ""},
      {{"-c", "Print :N", (root_ / "empty.plist").string()}, 1, ""},
      {{"-c", "Print :N", root_.string()}, 1, ""},
      {{"-c", "Set :N 1", (root_ / "xml.plist").string()}, 2, ""},
      {{"Print :N", (root_ / "xml.plist").string()}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::string output;
    EXPECT_EQ(plistBuddy(c.args, &output), c.status);
    if (c.status == 0) {
      EXPECT_EQ(output, c.output);
    }
  }
}

TEST_F(GUIAppsTest, FindsTheBundleInUnpackedFiles) {
  const fs::path unpacked = root_ / "unpacked";
  fs::create_directories(unpacked / "Codex.app");
  // ChatGPT.app is the first name tried for Codex, but as a plain file it fails the folder check,
  // so the search moves on to Codex.app.
  writeFile(unpacked / "ChatGPT.app", "a file, not a bundle");
  EXPECT_EQ(findGUIApp(unpacked.string(), core::Agent::Codex), "Codex.app");
  // The bundle lies one level too deep: only direct children of the given folder are considered.
  fs::create_directories(unpacked / "Deeper/Claude.app");
  EXPECT_EQ(findGUIApp(unpacked.string(), core::Agent::Claude), "");
  fs::create_directories(unpacked / "Claude.app");
  EXPECT_EQ(findGUIApp(unpacked.string(), core::Agent::Claude), "Claude.app");
  EXPECT_EQ(findGUIApp((root_ / "missing").string(), core::Agent::Claude), "");
}

TEST_F(GUIAppsTest, RunningTestMatchesThePathLiterally) {
  // The C++ literal doubles each backslash, so the expected text has one backslash before each
  // special character and two for the backslash itself.
  EXPECT_EQ(quoteRegex("a.b+c(d)[e]{f}|g^h$i*j?k\\l"),
            "a\\.b\\+c\\(d\\)\\[e\\]\\{f\\}\\|g\\^h\\$i\\*j\\?k\\\\l");
  // As a pattern, "Cl.ude+ 1" would also match "ClXudee 1".
  const std::string odd = (root_ / "Cl.ude+ 1.app").string();
  const std::string lookalike = (root_ / "ClXudee 1.app").string();
  // Shell characters reach pgrep as one argument and are matched as text.
  const std::string shelly = (root_ / "a;$(touch pwned)'`b`.app").string();
  EXPECT_FALSE(guiIsRunning(programs_, GUIApp{odd, "1.0"}));
  {
    FakeApp other(lookalike);
    // Only the lookalike runs here. Unescaped, "." would match its "X" and "e+" its "ee", so a
    // false answer shows that the escaping works.
    EXPECT_FALSE(guiIsRunning(programs_, GUIApp{odd, "1.0"}));
    FakeApp app(odd);
    FakeApp shell(shelly);
    EXPECT_TRUE(guiIsRunning(programs_, GUIApp{odd, "1.0"}));
    EXPECT_TRUE(guiIsRunning(programs_, GUIApp{shelly, "1.0"}));
  }
  // The fake apps ended with the block above, and the answer changes at once because no earlier
  // result is kept.
  EXPECT_FALSE(guiIsRunning(programs_, GUIApp{odd, "1.0"}));
  EXPECT_FALSE(guiIsRunning(programs_, GUIApp{shelly, "1.0"}));
  // A shell that expanded the name would have run the touch inside it and left this file in the
  // working folder.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(guiIsRunning(programs_, GUIApp{}));
  MacPrograms noPgrep = programs_;
  noPgrep.pgrep = (root_ / "no-pgrep").string();
  // The app runs during this check, so the false answer comes from the missing pgrep and not from
  // a missing process.
  FakeApp app(odd);
  EXPECT_FALSE(guiIsRunning(noPgrep, GUIApp{odd, "1.0"}));
}

TEST_F(GUIAppsTest, ManagerAsksTheInstalledApp) {
  ToolManager tools = manager();
  EXPECT_FALSE(tools.guiRunning(core::Agent::Claude));
  const fs::path app = bundle(user(), "Claude.app", versionPlist("1.0"));
  // The bundle is installed now but nothing runs from it; installation alone must not count as
  // running.
  EXPECT_FALSE(tools.guiRunning(core::Agent::Claude));
  FakeApp running(app.string());
  EXPECT_TRUE(tools.guiRunning(core::Agent::Claude));
  // Claude.app is not among the names tried for Codex, so no app is found for it and the running
  // Claude process has no effect.
  EXPECT_FALSE(tools.guiRunning(core::Agent::Codex));
  // These paths are built from text alone, so the home folder given here need not exist.
  const auto [claude, thirdParty] = guiConfigDirs("/home/u");
  EXPECT_EQ(claude, "/home/u/Library/Application Support/Claude");
  EXPECT_EQ(thirdParty, "/home/u/Library/Application Support/Claude-3p");
}

}  // namespace
}  // namespace qv::installer
