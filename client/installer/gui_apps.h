// The agents' desktop apps outside their installation: whether and where an
// app is installed and in which version, the app bundle inside unpacked
// installer files, whether the app runs, and the folders where the Claude
// desktop app keeps its configuration. Nothing is cached: every call looks
// at the disk and the process table afresh, and none takes a lock, so they
// may run while a desktop-app install is under way.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/agent.h"
#include "installer/mac_programs.h"
#include "installer/tool_runs.h"

namespace qv::installer {

// An inspected desktop app.
struct GUIApp {
  // Absolute path of the app bundle; empty when no app was found.
  std::string path;
  // The bundle's short version text from its Info.plist, trimmed; may be
  // empty.
  std::string version;
  bool operator==(const GUIApp&) const = default;
};

// The bundle names of an agent's app, in the order they are looked for:
// ChatGPT.app, then Codex.app for codex; Claude.app for claude.
std::vector<std::string> guiAppNames(core::Agent agent);

// The places searched, in order: ~/Applications, then /Applications (as
// programs name them).
std::vector<std::string> guiPlaces(const MacPrograms& programs, const std::string& home);

// The agent's installed app: for each bundle name in order, and within it
// for each place in order, the first candidate with a Contents/Info.plist
// whose short version string programs' PlistBuddy reads. A candidate whose
// read fails is skipped. An empty app when none qualifies. The reads stop at
// the stop token or when limit (zero: none) has passed. With runs, each read
// is recorded there while it runs.
GUIApp inspectGUI(const MacPrograms& programs, std::stop_token stop,
                  std::chrono::milliseconds limit, const std::string& home, core::Agent agent,
                  ToolRuns* runs = nullptr);

// The first of the agent's bundle names that is a folder directly inside
// folder, as a bare name; empty when there is none.
std::string findGUIApp(const std::string& folder, core::Agent agent);

// Text with every regular-expression metacharacter escaped, so a pattern
// made from it matches only the text itself.
std::string quoteRegex(const std::string& text);

// Whether a process whose command line holds the app's path followed by
// /Contents/MacOS runs: programs' pgrep -f on the literal text within 2 s. A
// missing, slow or failing pgrep, or an app without a path, is "not
// running". With runs, the pgrep is recorded there while it runs.
bool guiIsRunning(const MacPrograms& programs, const GUIApp& app, ToolRuns* runs = nullptr);

// The Claude desktop app's configuration folders under the home folder:
// Library/Application Support/Claude, then .../Claude-3p.
std::pair<std::string, std::string> guiConfigDirs(const std::string& home);

}  // namespace qv::installer
