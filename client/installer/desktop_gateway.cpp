/*
 * Merges the gateway keys into four JSON files of the Claude desktop app and keeps a backup from
 * which the earlier bytes can be restored. Configuring first computes the desired text of the four
 * files, then asks whether the app runs, then writes the backup and last the files. The backup
 * file ties the operations together: configuring adds records and updates them, the edit check
 * compares their applied bytes with the disk, and the restore plays their data back and then
 * deletes the backup. The public operations that touch these files hold desktopGUIMu_ throughout.
 */
#include "installer/desktop_gateway.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/build_config.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/test_settings.h"
#include "installer/gui_apps.h"
#include "installer/tool_archive.h"

namespace qv::installer {
namespace {

using core::JsonList;
using core::jsonObject;
using core::JsonValue;

constexpr char kUnreadable[] = "桌面版现有配置无法读取，请先检查配置";
constexpr char kBadEntries[] = "桌面版配置列表格式无效";
constexpr char kAppRunning[] = "请先保存任务并退出 Claude 桌面版，再打开以应用本站连接";
constexpr char kBadBackup[] = "桌面版备份文件无法读取，请联系客服";
constexpr char kBadBackupPath[] = "桌面版备份包含无效路径";
constexpr char kNotFinished[] = "桌面版接入设置未写完，已尝试恢复原配置";

// How long the running test may take to find the app.
constexpr auto kTestInspectLimit = std::chrono::seconds(5);

// The service origin, or this build's test origin when it has one.
bool serviceOrigin(const std::string& origin) {
  if (origin.empty()) return false;
  if (origin == build::kServiceOrigin) return true;
  // One trailing slash is dropped from the build's value but not from the caller's, so a test
  // origin must be passed without it. An empty test origin matches nothing.
  std::string test = build::testOrigin();
  if (test.ends_with('/')) test.pop_back();
  return !test.empty() && origin == test;
}

// The writer and the running-app comparison both go through this form, so spacing, key order and
// number spelling cannot make equal JSON look different.
Result<std::string> canonicalText(const JsonValue& value) {
  auto canonical = core::canonicalJSON(value);
  if (!canonical) return fail(kUnreadable);
  return core::dumpJSON(*canonical, core::JsonEscape::kHTMLSafe);
}

// The app's model list from an enabled catalog with models: the default
// model first, then the others in catalog order.
JsonList modelList(const core::DesktopCatalogPayload& catalog) {
  // Holds pointers into catalog.models, which outlives this call. With default B and models A, B,
  // C the first loop takes B and the second A and C. A default that is not in the catalog adds
  // nothing in the first loop, and the second then takes the whole list in catalog order.
  std::vector<const core::DesktopCatalogModel*> taken;
  const std::string& first = catalog.defaultModel;
  if (!first.empty())
    for (const auto& m : catalog.models)
      if (m.id == first) taken.push_back(&m);
  for (const auto& m : catalog.models)
    if (first.empty() || m.id != first) taken.push_back(&m);
  JsonList list;
  for (const auto* m : taken) {
    jsonObject entry;
    entry.set("name", m->id);
    if (!m->displayName.empty() && m->displayName != m->id)
      entry.set("labelOverride", m->displayName);
    list.push_back(std::move(entry));
  }
  return list;
}

// The index's entries with the engine's entry named, or appended when
// missing.
Status applyIndex(jsonObject& index) {
  JsonList entries;
  // A missing list starts empty, but a value of another type is refused instead of replaced, so
  // that what the user has there is not lost.
  if (const JsonValue* present = index.get("entries")) {
    const auto* list = std::get_if<JsonList>(&present->v);
    if (!list) return fail(kBadEntries);
    entries = *list;
  }
  bool found = false;
  // There is no break after a match: duplicates with the engine's id are renamed as well. Entries
  // that are no objects, or whose id is not a string, stay in place unchanged.
  for (JsonValue& entry : entries) {
    if (!entry.isObject()) continue;
    const JsonValue* id = entry.object().get("id");
    const auto* text = id ? std::get_if<std::string>(&id->v) : nullptr;
    if (!text || *text != kGatewayConfigID) continue;
    entry.object().set("name", "Quorvantix");
    found = true;
  }
  if (!found) {
    jsonObject ours;
    ours.set("id", kGatewayConfigID);
    ours.set("name", "Quorvantix");
    entries.push_back(std::move(ours));
  }
  index.set("entries", std::move(entries));
  index.set("appliedId", kGatewayConfigID);
  return ok();
}

// What each gateway file should hold, in the order of desktopGUIFiles.
Result<std::vector<std::string>> desiredContents(const std::vector<std::string>& files,
                                                 const std::string& origin, const std::string& key,
                                                 const core::DesktopCatalogPayload* catalog) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Starts from what the file holds now, so keys that are not touched below are carried over
    // into the new text.
    QV_ASSIGN_OR_RETURN(jsonObject object, readJSONObject(files[i]));
    if (i < 2) {
      object.set("deploymentMode", "3p");
    } else if (i == 2) {
      object.set("inferenceProvider", "gateway");
      object.set("inferenceGatewayBaseUrl", origin);
      object.set("inferenceGatewayApiKey", key);
      object.set("inferenceGatewayAuthScheme", "bearer");
      // Without a catalog both model keys stay. With one, defaultModel goes in either case,
      // because the order of inferenceModels now carries the default.
      if (catalog) {
        object.del("defaultModel");
        if (catalog->enabled && !catalog->models.empty()) {
          object.set("inferenceModels", modelList(*catalog));
        } else {
          object.del("inferenceModels");
        }
      }
    } else {
      QV_TRY(applyIndex(object));
    }
    QV_ASSIGN_OR_RETURN(std::string text, gatewayFileText(object));
    out.push_back(std::move(text));
  }
  return out;
}

// Whether the file holds, as a JSON value, what desired says; a missing or
// unreadable file never does.
bool holds(const std::string& path, const std::string& desired) {
  auto bytes = readFile(path);
  // The outer test is for a read error and the inner one for a missing file. Both come out as a
  // plain mismatch, not as an error.
  if (!bytes || !*bytes) return false;
  auto value = core::parseJSON(**bytes);
  if (!value) return false;
  auto text = canonicalText(*value);
  return text && *text == desired;
}

// The contents are base64 so that they come back byte for byte, whatever their layout. Empty data
// or applied is left out, and bytesMember reads the absence back as empty.
std::string encodeBackups(const GUIBackupMap& backups) {
  JsonWriter w;
  w.beginObject();
  for (const auto& [path, b] : backups) {
    w.key(path).beginObject().field("existed", b.existed);
    w.fieldIfNotEmpty("data", base64Encode(b.data));
    w.fieldIfNotEmpty("applied", base64Encode(b.applied));
    w.endObject();
  }
  w.endObject();
  return w.take();
}

// A base64 member of a backup record; absent and null are empty.
bool bytesMember(const Json& record, const char* key, std::string& out) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  // A wrong type or bad base64 makes the caller reject the whole backup, since a partly read
  // record would restore the wrong bytes.
  if (!it->is_string()) return false;
  auto bytes = base64Decode(it->get_ref<const std::string&>());
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

// Temporary files of a write that a killed engine left beside the gateway
// files; the restore takes them out too, so an uninstall leaves none.
void removeStaleGatewayTemps(const std::vector<std::string>& files) {
  for (const auto& file : files) removeStaleTemps(parentFolder(file));
}

// ENOENT counts as success, so a restore that stopped halfway can run again over files it has
// already removed.
Status removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(errnoError("remove", path, errno));
  return ok();
}

}  // namespace

// The caller must hold desktopGUIMu_. It is not taken here because the callers already have it,
// and a std::mutex must not be locked twice by one thread.
Result<GUIBackupMap> DesktopGateway::readGUIBackupsLocked() const {
  QV_ASSIGN_OR_RETURN(std::optional<std::string> text, readFile(guiBackupPath(home_)));
  if (!text) return GUIBackupMap{};
  auto json = parseJson(*text);
  if (!json || !json->is_object()) return fail(kBadBackup);
  GUIBackupMap backups;
  for (auto it = json->begin(); it != json->end(); ++it) {
    const Json& record = it.value();
    if (!record.is_object()) return fail(kBadBackup);
    GUIFileBackup b;
    auto existed = record.find("existed");
    // An absent or null existed keeps the default false, which makes the restore remove the file
    // instead of writing it.
    if (existed != record.end() && !existed->is_null()) {
      if (!existed->is_boolean()) return fail(kBadBackup);
      b.existed = existed->get<bool>();
    }
    if (!bytesMember(record, "data", b.data) || !bytesMember(record, "applied", b.applied))
      return fail(kBadBackup);
    backups[it.key()] = std::move(b);
  }
  // The restore writes and deletes at these paths, so one record outside the four files of home_
  // rejects the whole map.
  const std::vector<std::string> files = desktopGUIFiles(home_);
  for (const auto& [path, b] : backups)
    if (std::find(files.begin(), files.end(), path) == files.end()) return fail(kBadBackupPath);
  return backups;
}

// The positions carry meaning: desiredContents picks the keys by index. The files are also written
// in this order, so the library's index names the engine's entry after that entry has been
// written.
std::vector<std::string> desktopGUIFiles(const std::string& home) {
  const auto [claude, thirdParty] = guiConfigDirs(home);
  const std::string library = thirdParty + "/configLibrary";
  return {claude + "/claude_desktop_config.json", thirdParty + "/claude_desktop_config.json",
          library + "/" + kGatewayConfigID + ".json", library + "/_meta.json"};
}

std::string guiBackupPath(const std::string& home) {
  return home + "/.quorvantix/desktop-gui-backup.json";
}

Result<GUIBackupMap> DesktopGateway::readGUIBackups() {
  std::lock_guard lock(desktopGUIMu_);
  return readGUIBackupsLocked();
}

Result<jsonObject> readJSONObject(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, readFile(path));
  // A missing file is a fresh start, but an existing one of zero bytes does not parse and is
  // refused.
  if (!bytes) return jsonObject{};
  auto value = core::parseJSON(*bytes);
  if (!value || !value->isObject()) return fail(kUnreadable);
  return std::move(value->object());
}

Result<std::string> gatewayFileText(const jsonObject& object) {
  return canonicalText(JsonValue(object));
}

Status DesktopGateway::configureDesktopGUIWithCatalog(core::Agent agent, const std::string& origin,
                                                      const std::string& key,
                                                      const core::DesktopCatalogPayload* catalog) {
  // These checks come before the agent is looked at, so Codex is refused for an empty key as well.
  if (key.empty() || !serviceOrigin(origin)) return fail(kDesktopNotConnected);
  switch (agent) {
    case core::Agent::Claude:
      break;
    case core::Agent::Codex:
      return ok();  // the app takes its key when it is started
  }

  std::lock_guard lock(desktopGUIMu_);
  const std::vector<std::string> files = desktopGUIFiles(home_);
  removeStaleGatewayTemps(files);
  // Computed in full before anything is written, so a file with unusable content ends the call
  // while the gateway files and the backup are still untouched.
  QV_ASSIGN_OR_RETURN(std::vector<std::string> desired,
                      desiredContents(files, origin, key, catalog));

  // An empty stop_token can never ask for a stop, so the time limit is what this call hands over
  // to bound the search. An app that is not found counts as not running.
  const GUIApp app =
      inspectGUI(programs_, std::stop_token{}, kTestInspectLimit, home_, core::Agent::Claude);
  if (!app.path.empty() && guiIsRunning(programs_, app)) {
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!holds(files[i], desired[i])) return fail(kAppRunning);
    return ok();
  }

  QV_ASSIGN_OR_RETURN(GUIBackupMap backups, readGUIBackupsLocked());
  // The snapshot is the state at the start of this call and serves to undo it. The backup's data
  // is older from the second configuring on, so the two must not be swapped.
  struct Snapshot {
    bool existed = false;
    std::string bytes;
  };
  std::vector<Snapshot> snapshot;
  for (std::size_t i = 0; i < files.size(); ++i) {
    QV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, readFile(files[i]));
    Snapshot s{bytes.has_value(), bytes.value_or("")};
    // try_emplace keeps an existing record, so a second configuring does not mistake the engine's
    // own output for the user's original.
    auto [entry, added] = backups.try_emplace(files[i]);
    if (added) {
      entry->second.existed = s.existed;
      entry->second.data = s.bytes;
    }
    // Recorded before the file itself is written. If the engine dies in between, the edit check
    // reports the unwritten file as edited, unless it already held these bytes.
    entry->second.applied = desired[i];
    snapshot.push_back(std::move(s));
  }
  // The originals are on disk before the first gateway file changes, so an
  // engine killed in the middle still knows what to put back.
  QV_TRY(makeDirs(parentFolder(guiBackupPath(home_)), 0700));
  QV_TRY(writePrivateFile(guiBackupPath(home_), encodeBackups(backups)));

  for (std::size_t i = 0; i < files.size(); ++i) {
    Status written = makeDirs(parentFolder(files[i]), 0700);
    if (written) written = writePrivateFile(files[i], desired[i]);
    if (written) continue;
    // Put back what this call found; what cannot be put back is left to the
    // restore, whose backup keeps the originals.
    for (std::size_t k = 0; k < files.size(); ++k) {
      if (snapshot[k].existed) {
        (void)writePrivateFile(files[k], snapshot[k].bytes);
      } else {
        (void)removeIfPresent(files[k]);
      }
    }
    return fail(kNotFinished);
  }
  return ok();
}

Status DesktopGateway::configureDesktopGUI(core::Agent agent, const std::string& origin,
                                           const std::string& key) {
  return configureDesktopGUIWithCatalog(agent, origin, key, nullptr);
}

bool DesktopGateway::desktopGUIEdited() {
  std::lock_guard lock(desktopGUIMu_);
  auto backups = readGUIBackupsLocked();
  if (!backups) return true;
  for (const auto& [path, b] : *backups) {
    auto bytes = readFile(path);
    // Compared byte by byte, unlike holds(): one added space counts as an edit though the JSON
    // value is the same. A recorded file that has gone missing counts too.
    if (!bytes || !*bytes || **bytes != b.applied) return true;
  }
  return false;
}

Status DesktopGateway::restoreDesktopGUI() {
  std::lock_guard lock(desktopGUIMu_);
  removeStaleGatewayTemps(desktopGUIFiles(home_));
  QV_ASSIGN_OR_RETURN(GUIBackupMap backups, readGUIBackupsLocked());
  for (const auto& [path, b] : backups) {
    if (b.existed) {
      // The user may have removed the folder since; the file goes back all
      // the same.
      QV_TRY(makeDirs(parentFolder(path), 0700));
      QV_TRY(writePrivateFile(path, b.data));
    } else {
      QV_TRY(removeIfPresent(path));
    }
  }
  // Comes last because the loop returns early on a failure and a repeat needs the records. Without
  // a backup the loop is empty and this removal succeeds, so restoring twice is harmless.
  return removeIfPresent(guiBackupPath(home_));
}

}  // namespace qv::installer
