#include "installer/tool_manager.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include "base/process.h"

namespace qv::installer {
namespace {

// What this build cannot do yet, said the way the user reads it.
Status notBuilt(const char* text) { return fail(text, &errNotBuilt); }

constexpr auto kProbeFresh = std::chrono::seconds(60);
constexpr auto kProbeLimit = std::chrono::seconds(20);

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The agent's tool: the executable of that name on the engine's PATH, else
// the first one in the fixed search folders.
std::string findTool(const Platform& platform, const std::string& agent) {
  const std::string path = platform.path();
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    if (isExecutableFile(dir + "/" + agent)) return dir + "/" + agent;
  }
  for (const auto& dir : platform.cliDirs()) {
    for (const char* ext : {"", ".exe", ".cmd"}) {
      std::string candidate = dir + "/" + agent + ext;
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return "";
}

}  // namespace

ToolManager::ToolManager(std::shared_ptr<const Platform> platform)
    : platform_(std::move(platform)) {
  for (const char* agent : {"claude", "codex"}) {
    ToolStatus row;
    row.agent = agent;
    row.guiAvailable = true;
    rows_.push_back(row);
  }
}

void ToolManager::setOrigin(const std::string& origin) {
  std::lock_guard lock(mu_);
  origin_ = origin;
}

std::string ToolManager::origin() const {
  std::lock_guard lock(mu_);
  return origin_;
}

std::optional<std::pair<bool, std::string>> ToolManager::probeCLIProcess(const std::string& agent) {
  const std::string tool = findTool(*platform_, agent);
  if (tool.empty()) return std::pair<bool, std::string>{false, ""};
  RunOptions run;
  run.spawn.argv = {tool, "--version"};
  run.spawn.env = platform_->cmdEnv();
  run.spawn.pipeStdout = true;
  run.spawn.pipeStderr = true;
  run.timeout = kProbeLimit;
  run.maxOutput = 16 * 1024;
  auto result = runProcess(run);
  if (!result) return std::pair<bool, std::string>{false, ""};
  if (result->timedOut) return std::nullopt;
  if (!result->success()) return std::pair<bool, std::string>{false, ""};
  static const RE2 kVersion("([0-9]+\\.[0-9]+\\.[0-9]+(?:\\.[0-9]+)?)");
  std::string version;
  if (!RE2::PartialMatch(result->out + result->err, kVersion, &version))
    return std::pair<bool, std::string>{false, ""};
  return std::pair<bool, std::string>{true, version.substr(0, 100)};
}

bool ToolManager::cliReady(const std::string& agent) {
  auto rowOf = [this, &agent]() -> ToolStatus* {
    for (auto& r : rows_)
      if (r.agent == agent) return &r;
    return nullptr;
  };
  {
    std::lock_guard lock(mu_);
    ToolStatus* row = rowOf();
    if (!row) return false;
    auto it = probed_.find(agent);
    if (it != probed_.end() && std::chrono::steady_clock::now() - it->second < kProbeFresh)
      return row->cliInstalled;
  }
  // One probe at a time: a caller that waited here finds the fresh answer.
  std::lock_guard probing(probeMu_);
  {
    std::lock_guard lock(mu_);
    auto it = probed_.find(agent);
    if (it != probed_.end() && std::chrono::steady_clock::now() - it->second < kProbeFresh)
      return rowOf()->cliInstalled;
  }
  auto found = probeCLIProcess(agent);
  std::lock_guard lock(mu_);
  ToolStatus* row = rowOf();
  if (!found) {
    // Unknown (the probe timed out): try again soon, keep what the row says.
    probed_[agent] = std::chrono::steady_clock::now() - std::chrono::seconds(55);
    return row->cliInstalled;
  }
  probed_[agent] = std::chrono::steady_clock::now();
  const std::string version = found->first ? found->second : "";
  if (!row->inspected || row->cliInstalled != found->first || row->cliVersion != version)
    ++rowsGeneration_;
  row->inspected = true;
  // This build has no desktop-app finder, so having looked it reports what it
  // knows: no desktop app on this machine. The page stops waiting for the
  // desktop row and shows it as not installed.
  row->guiInspected = true;
  row->cliInstalled = found->first;
  row->cliVersion = version;
  return row->cliInstalled;
}

void ToolManager::forgetCLIProbe(const std::string& agent) {
  std::lock_guard lock(mu_);
  probed_.erase(agent);
}

Status ToolManager::install(std::stop_token, const std::string&, const std::string&, ProgressFn) {
  return notBuilt(kInstallerMissing);
}

Status ToolManager::installCLI(std::stop_token, const std::string&, bool, ProgressFn) {
  return notBuilt(kInstallerMissing);
}

std::vector<ToolStatus> ToolManager::snapshot() {
  std::lock_guard lock(mu_);
  return rows_;
}

void ToolManager::inspect() {
  for (const char* agent : {"claude", "codex"}) {
    forgetCLIProbe(agent);
    cliReady(agent);
  }
}

Status ToolManager::checkUpdates(std::stop_token) { return notBuilt("这个版本还不能检查助手更新"); }

std::string ToolManager::diagnostics(const std::string& agent) {
  std::vector<ToolStatus> rows;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    auto it = diagnostics_.find(agent);
    if (it != diagnostics_.end() && it->second.first == rowsGeneration_) return it->second.second;
    rows = rows_;
    generation = rowsGeneration_;
  }
  JsonWriter w;
  w.beginObject().field("agent", agent).field("os", "darwin").field("arch", "amd64");
  w.key("components").beginArray();
  for (const auto& row : rows) writeJson(w, row);
  w.endArray().field("log", "").endObject();
  std::string text = dumpIndented(*parseJson(w.str()));
  std::lock_guard lock(mu_);
  if (generation == rowsGeneration_) diagnostics_[agent] = {generation, text};
  return text;
}

Status ToolManager::launchCLI(const std::string& agent, const std::string& key) {
  if (!cliReady(agent)) return fail("助手启动检查失败");
  return platform_->launch(agent, key);
}

Status ToolManager::launchGUI(const std::string&, const std::string&, const std::string&) {
  return fail("请先安装桌面版");
}

bool ToolManager::guiRunning(const std::string&) { return false; }

std::shared_ptr<ToolManager> newToolManager(std::shared_ptr<const Platform> platform) {
  return std::make_shared<ToolManager>(std::move(platform));
}

std::string toolRoot(const std::string& home) { return home + "/.quorvantix/tools"; }

Result<GUIBackups> readGUIBackups() { return GUIBackups{}; }

Status restoreDesktopGUI() { return ok(); }

bool desktopGUIEdited() { return false; }

Status configureDesktopGUIWithCatalog(const std::string&, const std::string&, const std::string&,
                                      const core::DesktopCatalogPayload&) {
  return notBuilt("这个版本还不能为桌面版写入服务连接");
}

Status PrepareOffline(std::stop_token, const std::string&, ProgressFn) {
  return fail("离线安装包准备在这个版本里还不可用", &errNotBuilt);
}

}  // namespace qv::installer
