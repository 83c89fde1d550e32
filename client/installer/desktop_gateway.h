// The Claude desktop app's inference gateway, pointed at the relay service:
// four JSON files in the app's Application Support folders name the service
// origin as the gateway address and the agent's relay key as its key, and
// offer the agent's model catalog as the app's model list. Before its first
// change the engine records what each file held, so that the user's own
// settings can be put back, and it tells when someone else has changed the
// files since it last wrote them. A running app's files are never changed.
//
// The gateway of one home is a DesktopGateway: the tool manager owns the
// engine's, and every configuring, edit check and restore goes through it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/agent.h"
#include "core/catalog.h"
#include "core/pyjson.h"
#include "installer/mac_programs.h"

namespace qv::installer {

// Names the engine's entry in the app's configuration library (file 3) and
// is used in the library's index (file 4).
inline constexpr char kGatewayConfigID[] = "00000000-0000-4000-8000-0000005a1e00";

// What the engine knows of one gateway file.
struct GUIFileBackup {
  // The file existed when the engine first changed it.
  bool existed = false;
  // Its bytes at that moment.
  std::string data;
  // The exact bytes the engine last wrote to it.
  std::string applied;
  bool operator==(const GUIFileBackup&) const = default;
};

// Absolute path of a gateway file -> its record.
using GUIBackupMap = std::map<std::string, GUIFileBackup>;

// The four gateway files under the home folder, always handled in this
// order: the app's settings in the Claude and the Claude-3p folder, the
// engine's configuration entry and the configuration library's index.
std::vector<std::string> desktopGUIFiles(const std::string& home);

// <home>/.quorvantix/desktop-gui-backup.json.
std::string guiBackupPath(const std::string& home);

// The JSON object of a file: an empty one when the file is missing, the read
// error as is, and "桌面版现有配置无法读取，请先检查配置" for content that is
// not a JSON object.
Result<core::jsonObject> readJSONObject(const std::string& path);

// The text of a gateway file: the object in canonical form (keys sorted,
// numbers shortest), two-space indented with <, >, &, U+2028 and U+2029
// escaped, followed by one line feed.
Result<std::string> gatewayFileText(const core::jsonObject& object);

// The refusal of a desktop-app configuration that has nothing to connect.
inline constexpr char kDesktopNotConnected[] = "请先接上这个助手";

// The Claude desktop app's gateway files of one home. Configuring, the edit
// check and the restore read and write the same files and the same backup,
// so each runs under the gateway's one lock, desktopGUIMu_; none is held for
// Codex, whose desktop app has no such files.
class DesktopGateway {
 public:
  // home: the user's home folder; programs: what finds the app and tells
  // whether it runs.
  DesktopGateway(std::string home, MacPrograms programs)
      : home_(std::move(home)), programs_(std::move(programs)) {}
  DesktopGateway(const DesktopGateway&) = delete;
  DesktopGateway& operator=(const DesktopGateway&) = delete;

  // The backup records: empty when there is no backup file; the read error
  // as is; "桌面版备份文件无法读取，请联系客服" for content that is no object
  // of records; "桌面版备份包含无效路径" for a path that is not one of the
  // four under this home.
  Result<GUIBackupMap> readGUIBackups();

  // Points the agent's desktop app at the relay service. Refuses with
  // kDesktopNotConnected for an empty key or an origin that is not the
  // service's (or this build's test origin). Codex needs nothing. For
  // Claude the four files get the gateway keys; with a catalog the model
  // list follows it (catalog == nullptr leaves the file's models as they
  // are). While the app runs, files that already hold what would be written
  // are success and any other content is refused with "请先保存任务并退出
  // Claude 桌面版，再打开以应用本站连接". Otherwise the backup is written
  // first, then the four files; a failed file write puts back every file as
  // it was and fails with "桌面版接入设置未写完，已尝试恢复原配置".
  Status configureDesktopGUIWithCatalog(core::Agent agent, const std::string& origin,
                                        const std::string& key,
                                        const core::DesktopCatalogPayload* catalog);
  // The same without a catalog.
  Status configureDesktopGUI(core::Agent agent, const std::string& origin, const std::string& key);

  // Whether a gateway file differs from what the engine last wrote to it (or
  // cannot be read), or the backup file is not valid. No backup: false.
  bool desktopGUIEdited();

  // Puts back every recorded file as it was before the engine's first
  // change (a file that did not exist is removed), then removes the backup
  // file. A failure leaves the backup file, so the restore can be repeated.
  Status restoreDesktopGUI();

 private:
  Result<GUIBackupMap> readGUIBackupsLocked() const;

  const std::string home_;
  const MacPrograms programs_;
  std::mutex desktopGUIMu_;
};

}  // namespace qv::installer
