#include "installer/component_status.h"

#include <sys/stat.h>

#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "installer/install_failure.h"
#include "installer/utc_time.h"

namespace qv::installer {

Component rowComponent(Component component) {
  switch (component) {
    case Component::Cli:
      return Component::Cli;
    case Component::Gui:
    case Component::All:
    case Component::Update:
      return Component::Gui;
  }
  return Component::Gui;
}

std::shared_ptr<const ComponentStatus> nextComponentStatus(
    const ComponentStatus* current, Component component, const std::string& status,
    const std::string& message, std::shared_ptr<const InstallFailure> failure,
    const std::string& now) {
  auto next = std::make_shared<ComponentStatus>();
  next->status = status;
  next->message = message;
  next->phase = "prepare";
  next->updatedAt = now;
  if (current != nullptr && current->status == "running") {
    next->source = current->source;
    next->phase = current->phase;
  }
  if (rowComponent(component) == Component::Cli) next->source = "npmmirror";
  if (message.contains("离线")) {
    next->source = "offline";
  } else if (message.contains("官方")) {
    next->source = "official";
  }
  if (message.contains("正在准备")) {
    next->phase = "prepare";
  } else if (message.contains("下载")) {
    next->phase = "download";
  } else if (message.contains("验证") || message.contains("校验")) {
    next->phase = "verify";
  } else if (message.contains("授权")) {
    next->phase = "permission";
  } else if (message.contains("安装")) {
    next->phase = "install";
  }
  if (failure) {
    next->phase = failure->stage;
    next->source = failure->source;
    next->failure = std::move(failure);
  }
  return next;
}

std::shared_ptr<const ComponentStatus> applyComponentStatus(
    ToolStatus& row, Component component, const std::string& status, const std::string& message,
    std::shared_ptr<const InstallFailure> failure) {
  auto& slot = rowComponent(component) == Component::Cli ? row.cliInstall : row.guiInstall;
  auto next =
      nextComponentStatus(slot.get(), component, status, message, std::move(failure), utcNowText());
  slot = next;
  return next;
}

void writeComponentStatusFile(const std::string& root, core::Agent agent, Component component,
                              const ComponentStatus& record) {
  if (record.status == "running") return;
  const std::string folder = root + "/" + std::string(core::agentId(agent));
  (void)makePrivateDirs(folder);
  (void)writePrivateFile(
      folder + "/" + std::string(componentId(rowComponent(component))) + "-status.json",
      toJson(record));
}

ComponentOutcome componentOutcome(const Status& result, const Redactor& redactor) {
  if (result) return {"ready", "安装与检测完成", nullptr};
  const Error& e = result.error();
  if (e.is(errCancelled)) return {"cancelled", "已取消，已安装的部分保留", nullptr};
  if (const auto* f = installFailureOf(e))
    return {"failed", f->message, std::make_shared<const InstallFailure>(*f)};
  InstallFailure f;
  // A download, unpacking or write that failed for lack of space is the
  // full disk's class, so the card says what would help.
  f.code = lacksSpace(e) ? "disk" : "installation";
  f.stage = "install";
  f.message = installErrorMessage(e);
  f.detail = redactor.redact(e.message());
  f.retryable = false;
  std::string message = f.message;
  return {"failed", message, std::make_shared<const InstallFailure>(std::move(f))};
}

}  // namespace qv::installer
