// The prompt store and the live files, each operation under the library's
// own lock.
#include "extensions/prompts.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/core.h"
#include "core/user_files.h"
#include "extensions/mcp.h"
#include "extensions/store_files.h"

namespace qv::extensions {
namespace {

using Ordered = nlohmann::ordered_json;

constexpr char kPromptCorrupt[] = "提示词记录已损坏，原文件未改动";
constexpr char kPromptNotFound[] = "没有找到这条提示词";
constexpr char kLiveWriteFailed[] = "没能写入助手的提示词文件";
// The system's own texts of these failures are English and name paths of
// this machine; the user gets a sentence of ours instead.
constexpr char kLiveReadFailed[] = "没能读取助手的提示词文件";
constexpr char kStoreReadFailed[] = "没能读取提示词记录，原文件未改动";
constexpr char kStoreWriteFailed[] = "没能保存提示词记录";

std::string promptTarget(const core::Paths& paths, core::Agent agent) {
  switch (agent) {
    case core::Agent::Claude:
      return core::joinPath(paths.ClaudeDir(), "CLAUDE.md");
    case core::Agent::Codex:
      return core::joinPath(paths.CodexDir(), "AGENTS.md");
  }
  return {};
}

Result<PromptList> loadPrompts(const core::Paths& paths, core::Agent agent) {
  auto loaded = loadStoreArray(storePath(paths.Home, "prompts", agent), kPromptCorrupt, true);
  if (!loaded)
    return fail(loaded.error().message() == kPromptCorrupt ? kPromptCorrupt : kStoreReadFailed);
  const Json& doc = *loaded;
  PromptList list;
  for (const auto& o : doc) {
    if (!o.is_object()) return fail(kPromptCorrupt);
    Prompt p;
    for (const auto& [key, value] : o.items()) {
      const bool text = key == "id" || key == "name" || key == "content" || key == "updatedAt";
      if (value.is_null()) continue;
      if (text && !value.is_string()) return fail(kPromptCorrupt);
      if (key == "enabled" && !value.is_boolean()) return fail(kPromptCorrupt);
    }
    p.id = jsonString(o, "id");
    p.name = jsonString(o, "name");
    p.content = jsonString(o, "content");
    p.enabled = jsonBool(o, "enabled");
    p.updatedAt = jsonString(o, "updatedAt");
    list.push_back(std::move(p));
  }
  return list;
}

Status savePrompts(const core::Paths& paths, core::Agent agent, const PromptList& list) {
  Ordered out = Ordered::array();
  for (const auto& p : list) {
    Ordered o = Ordered::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["content"] = p.content;
    o["enabled"] = p.enabled;
    o["updatedAt"] = p.updatedAt;
    out.push_back(std::move(o));
  }
  Status written = writeStore(storePath(paths.Home, "prompts", agent),
                              out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!written)
    return fail(lacksSpace(written.error()) ? core::kDiskFullMessage : kStoreWriteFailed);
  return ok();
}

Status validatePrompt(const std::string& name, const std::string& content) {
  if (trimSpace(name).empty() || codePointCount(name) > 80)
    return fail("名称不能为空，且不超过 80 个字");
  if (content.size() > 32768) return fail("内容过长，请控制在 32 KB 以内");
  return ok();
}

// The list as the state object would carry it, within its budget.
Status checkBudget(const PromptList& list) {
  JsonWriter w;
  w.records(list);
  if (w.str().size() > kPromptListBudget)
    return fail("提示词的总内容太多，界面显示不下，请先删掉一些不用的提示词再试");
  return ok();
}

// The position of the last prompt with the id.
std::optional<std::size_t> findLast(const PromptList& list, const std::string& id) {
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id == id) at = i;
  return at;
}

// The live file's text; nothing when it does not exist.
Result<std::optional<std::string>> readLive(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>{};
  // A pipe or a device in the file's place is refused at once by the reader.
  auto text = core::readText(path);
  // A file refused for its size keeps its own error, which names the file.
  if (!text) return fail(text.error().is(errTooLarge) ? text.error() : Error(kLiveReadFailed));
  return std::optional<std::string>(std::move(*text));
}

// Appends the text as a backup prompt unless some prompt already holds it
// (compared without the white space around both).
Status takeInAsBackup(PromptList& list, const std::string& text, const PromptClock& now) {
  const std::string_view wanted = trimSpace(text);
  for (const auto& p : list)
    if (trimSpace(p.content) == wanted) return ok();
  QV_ASSIGN_OR_RETURN(std::string id, newPromptID("backup-"));
  list.push_back(Prompt{id, kBackupPromptName, text, false, now()});
  return ok();
}

// Takes the live file's text into the library: into the prompt in use, or
// as a backup prompt when none is in use.
Result<PromptList> syncLive(const std::string& livePath, PromptList list, const PromptClock& now) {
  QV_ASSIGN_OR_RETURN(auto text, readLive(livePath));
  if (!text || trimSpace(*text).empty()) return list;
  for (auto& p : list) {
    if (!p.enabled) continue;
    if (p.content != *text) {
      p.content = *text;
      p.updatedAt = now();
    }
    return list;
  }
  QV_TRY(takeInAsBackup(list, *text, now));
  return list;
}

}  // namespace

std::string systemPromptTime() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<PromptList> PromptLibrary::ListPrompts(core::Agent agent) {
  std::lock_guard lock(mu_);
  return loadPrompts(paths_, agent);
}

Result<PromptList> PromptLibrary::SavePrompt(core::Agent agent, const std::string& id,
                                             const std::string& name, const std::string& content) {
  std::lock_guard lock(mu_);
  const std::string live = promptTarget(paths_, agent);
  QV_TRY(validatePrompt(name, content));
  QV_ASSIGN_OR_RETURN(PromptList list, loadPrompts(paths_, agent));
  if (id.empty()) {
    QV_ASSIGN_OR_RETURN(std::string newId, newPromptID("p-"));
    list.push_back(Prompt{newId, name, content, false, clock_()});
    QV_TRY(checkBudget(list));
    QV_TRY(savePrompts(paths_, agent, list));
    return list;
  }
  const auto at = findLast(list, id);
  if (!at) return fail(kPromptNotFound);
  const bool inUse = list[*at].enabled;
  if (inUse) {
    // What was written into the live file by hand since the last enable
    // would be overwritten by the new content: it is kept as a backup
    // prompt first, unless the library already holds it.
    QV_ASSIGN_OR_RETURN(auto text, readLive(live));
    if (text && !trimSpace(*text).empty() && *text != list[*at].content &&
        trimSpace(*text) != trimSpace(content))
      QV_TRY(takeInAsBackup(list, *text, clock_));
  }
  list[*at].name = name;
  list[*at].content = content;
  list[*at].updatedAt = clock_();
  QV_TRY(checkBudget(list));
  if (inUse && !core::writeUserFile(live, content, 0644)) return fail(kLiveWriteFailed);
  QV_TRY(savePrompts(paths_, agent, list));
  return list;
}

Result<PromptList> PromptLibrary::EnablePrompt(core::Agent agent, const std::string& id) {
  std::lock_guard lock(mu_);
  const std::string live = promptTarget(paths_, agent);
  QV_ASSIGN_OR_RETURN(PromptList list, loadPrompts(paths_, agent));
  std::optional<std::size_t> at;
  if (!id.empty()) {
    at = findLast(list, id);
    if (!at) return fail(kPromptNotFound);
  }
  QV_ASSIGN_OR_RETURN(list, syncLive(live, std::move(list), clock_));
  // A live file too long to publish is left where it is, and nothing changes.
  QV_TRY(checkBudget(list));
  QV_TRY(savePrompts(paths_, agent, list));
  for (std::size_t i = 0; i < list.size(); ++i) list[i].enabled = at && i == *at;
  Status written = ok();
  if (at) {
    written = core::writeUserFile(live, list[*at].content, 0644);
  } else if (struct stat st{}; ::stat(live.c_str(), &st) == 0) {
    written = core::writeUserFile(live, "", 0644);
  }
  if (!written) return fail(kLiveWriteFailed);
  QV_TRY(savePrompts(paths_, agent, list));
  return list;
}

Result<PromptList> PromptLibrary::DeletePrompt(core::Agent agent, const std::string& id) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(PromptList list, loadPrompts(paths_, agent));
  PromptList kept;
  bool found = false;
  for (const auto& p : list) {
    if (p.id != id) {
      kept.push_back(p);
      continue;
    }
    if (p.enabled) return fail("正在使用的提示词不能删除，请先停用");
    found = true;
  }
  if (!found) return fail(kPromptNotFound);
  QV_TRY(savePrompts(paths_, agent, kept));
  return kept;
}

}  // namespace qv::extensions
