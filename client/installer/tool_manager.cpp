#include "installer/tool_manager.h"

#include <cstdlib>

#include "runtime/desktop_data.h"
#include "runtime/errors.h"

namespace qv::installer {
namespace {

Status notBuilt(const std::string& what) {
  return fail(what + " is not available in this build", &runtime::errNotBuilt);
}

}  // namespace

ToolManager::ToolManager() = default;

void ToolManager::setOrigin(const std::string& origin) {
  std::lock_guard lock(mu_);
  origin_ = origin;
}

std::string ToolManager::origin() const {
  std::lock_guard lock(mu_);
  return origin_;
}

bool ToolManager::cliReady(const std::string&) { return false; }

Status ToolManager::install(std::stop_token, const std::string&, const std::string&, ProgressFn) {
  return notBuilt("installer");
}

Status ToolManager::installCLI(std::stop_token, const std::string&, bool, ProgressFn) {
  return notBuilt("installer");
}

std::vector<ToolStatus> ToolManager::snapshot() {
  // Nothing has been inspected yet: both rows say so.
  std::vector<ToolStatus> rows;
  for (const char* agent : {"claude", "codex"}) {
    ToolStatus row;
    row.agent = agent;
    row.guiAvailable = true;
    rows.push_back(row);
  }
  return rows;
}

void ToolManager::inspect() {}

Status ToolManager::checkUpdates(std::stop_token) { return notBuilt("tool update check"); }

std::string ToolManager::diagnostics(const std::string& agent) {
  JsonWriter w;
  w.beginObject().field("agent", agent).field("os", "darwin").field("arch", "amd64");
  w.key("components").beginArray();
  for (const auto& row : snapshot()) writeJson(w, row);
  w.endArray().field("log", "").endObject();
  return dumpIndented(*parseJson(w.str()));
}

Status ToolManager::launchCLI(const std::string&, const std::string&) {
  return fail("助手启动检查失败");
}

Status ToolManager::launchGUI(const std::string&, const std::string&, const std::string&) {
  return fail("请先安装桌面版");
}

bool ToolManager::guiRunning(const std::string&) { return false; }

std::shared_ptr<ToolManager> newToolManager() { return std::make_shared<ToolManager>(); }

std::string toolRoot() {
  const char* relay = std::getenv("RELAY_HOME");
  std::string home = relay && *relay ? relay : (std::getenv("HOME") ? std::getenv("HOME") : "");
  return home + "/.quorvantix/tools";
}

Result<GUIBackups> readGUIBackups() { return GUIBackups{}; }

Status restoreDesktopGUI() { return ok(); }

bool desktopGUIEdited() { return false; }

Status configureDesktopGUIWithCatalog(const std::string&, const std::string&, const std::string&,
                                      const runtime::DesktopCatalogPayload&) {
  return notBuilt("desktop app gateway configuration");
}

Status PrepareOffline(std::stop_token, const std::string&, ProgressFn) {
  return fail("离线安装包准备在这个版本里还不可用", &runtime::errNotBuilt);
}

}  // namespace qv::installer
