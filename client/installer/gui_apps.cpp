/*
 * Finds an agent's desktop app by trying its bundle names in the Applications folders, reads the
 * version with an external plist reader and asks an external process search whether the app runs.
 * The path that inspectGUI returns is what guiIsRunning searches for, while findGUIApp looks for
 * the same names in one given folder. The order of the names in the agent's vendor entry decides
 * which app wins.
 */
#include "installer/gui_apps.h"

#include <sys/stat.h>

#include "base/strings.h"
#include "installer/agent_vendor.h"
#include "installer/tool_process.h"

namespace qv::installer {
namespace {

bool isFile(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts as one.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.ends_with('/')) return folder + name;
  return folder + "/" + name;
}

}  // namespace

std::vector<std::string> guiAppNames(core::Agent agent) {
  std::vector<std::string> names;
  // An empty name would make join return the searched folder itself as a candidate.
  for (std::string_view name : agentVendor(agent).appNames)
    if (!name.empty()) names.emplace_back(name);
  return names;
}

std::vector<std::string> guiPlaces(const MacPrograms& programs, const std::string& home) {
  return {join(home, programs.userApplications), programs.applications};
}

GUIApp inspectGUI(const MacPrograms& programs, std::stop_token stop,
                  std::chrono::milliseconds limit, const std::string& home, core::Agent agent,
                  ToolRuns* runs) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers all reads together: with a limit of 10 s and a first read that took 4 s,
  // the next one gets at most 6 s.
  const auto deadline = Clock::now() + limit;
  for (const std::string& name : guiAppNames(agent)) {
    for (const std::string& place : guiPlaces(programs, home)) {
      if (stop.stop_requested()) return {};
      const std::string candidate = join(place, name);
      const std::string plist = candidate + "/Contents/Info.plist";
      if (!isFile(plist)) continue;
      ToolCommand command;
      command.program = programs.plistBuddy;
      command.args = {"-c", "Print :CFBundleShortVersionString", plist};
      if (limit.count() > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return {};
        command.limit = left;
      }
      ToolRunResult run = runs ? runs->run(stop, command) : runToolCommand(stop, command);
      if (!run.status) continue;
      return GUIApp{candidate, std::string(trimSpace(run.output))};
    }
  }
  return {};
}

std::string findGUIApp(const std::string& folder, core::Agent agent) {
  for (const std::string& name : guiAppNames(agent))
    if (isFolder(join(folder, name))) return name;
  return {};
}

std::string quoteRegex(const std::string& text) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  // Twice the length is the worst case, when every character needs a backslash.
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool guiIsRunning(const MacPrograms& programs, const GUIApp& app, ToolRuns* runs) {
  if (app.path.empty()) return false;
  ToolCommand command;
  command.program = programs.pgrep;
  // The bundle path may hold characters such as "." or "+", which pgrep would read as pattern
  // syntax if they were not escaped.
  command.args = {"-f", quoteRegex(app.path + "/Contents/MacOS")};
  command.limit = std::chrono::seconds(2);
  // An empty stop token never requests a stop, so the two-second limit is what bounds this wait.
  ToolRunResult run =
      runs ? runs->run(std::stop_token{}, command) : runToolCommand(std::stop_token{}, command);
  // pgrep exits with 0 only when a process matched; no match is a normal run with another exit
  // code, so both parts are checked.
  return run.status && run.exitCode == 0;
}

std::pair<std::string, std::string> guiConfigDirs(const std::string& home) {
  const std::string support = join(home, "Library/Application Support");
  return {support + "/Claude", support + "/Claude-3p"};
}

}  // namespace qv::installer
