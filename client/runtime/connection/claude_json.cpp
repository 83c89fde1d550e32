/*
 * Changes two entries of Claude Code's state file, the onboarding flag and the Console key, and
 * can undo both later. The edits go through updateClaudeJSON, which reads, parses, edits and
 * rewrites the file under its lock. What an edit replaces is recorded in a file of the engine's
 * own before the state file is written. The restoring functions read that record, put the old
 * value back where it still applies and then unlink the record, so its presence is what tells
 * later calls that there is something to undo.
 */
#include "runtime/connection/claude_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "core/core.h"
#include "core/user_files.h"

namespace qv::runtime {

using core::JsonList;
using core::jsonObject;
using core::JsonValue;

namespace {

constexpr char kFlag[] = "hasCompletedOnboarding";
constexpr char kConsoleKey[] = "primaryApiKey";

// Rebuilds objects with their keys in sorted order at every depth, while lists keep their order
// because it carries meaning: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
JsonValue sortedCopy(const JsonValue& v) {
  if (const auto* obj = std::get_if<jsonObject>(&v.v)) {
    std::vector<std::string> keys = obj->keys();
    std::sort(keys.begin(), keys.end());
    jsonObject out;
    for (const auto& k : keys) out.set(k, sortedCopy(*obj->get(k)));
    return out;
  }
  if (const auto* list = std::get_if<JsonList>(&v.v)) {
    JsonList out;
    out.reserve(list->size());
    for (const auto& e : *list) out.push_back(sortedCopy(e));
    return out;
  }
  return v;
}

// Atomic private write of a file in a folder the engine owns (0700).
Status writeOwnFile(const std::string& path, std::string_view data) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // The folder may exist already with a wider mode, so the mode is set again after this call. A
  // failure to set it does not stop the write.
  QV_TRY(makeDirs(dir, 0700));
  (void)::chmod(dir.c_str(), 0700);
  return writeFileAtomic(path, data, 0600);
}

// The user's file is written through a symbolic link to its target, with the
// owner-only mode Claude Code itself uses. The home folder's own mode is left
// as the user set it.
Status writeClaudeFile(const std::string& path, const jsonObject& top) {
  return writeFileAtomic(core::resolveLink(path), renderClaudeJSON(top), 0600);
}

// Blank text and {} both give an empty top with isNull false. Null is kept apart because
// updateClaudeJSON leaves such a file untouched.
struct ParsedState {
  bool isNull = false;
  jsonObject top;
};

// Parses the state file's content: blank gives an empty object, the literal
// null is reported as such, anything but an object fails. name is the file
// as the diagnostics name it.
Result<ParsedState> parseState(const std::string& text, const std::string& name) {
  ParsedState st;
  if (qv::trimSpace(text).empty()) return st;
  auto v = core::parseJSON(text);
  if (!v) return fail(v.error().wrapped(name + ": "));
  if (std::holds_alternative<std::nullptr_t>(v->v)) {
    st.isNull = true;
    return st;
  }
  if (!v->isObject()) return fail(name + ": not a JSON object");
  st.top = std::move(v->object());
  return st;
}

// Only the JSON boolean true counts; a missing flag, null, 1 or "true" does not.
bool flagIsTrue(const jsonObject& top) {
  const JsonValue* f = top.get(kFlag);
  return f && std::holds_alternative<bool>(f->v) && std::get<bool>(f->v);
}

}  // namespace

std::string claudeOnboardingBackupPath(const std::string& home) {
  return core::joinPath(home, ".quorvantix/claude-onboarding-backup.json");
}

// The lock is the one updateClaudeJSON takes. It is recursive, so a caller may hold it around a
// longer sequence that includes that function.
std::recursive_mutex& claudeJSONMutex(const core::Paths& paths) {
  return paths.fileLock(paths.ClaudeState());
}

std::string renderClaudeJSON(const jsonObject& top) {
  return core::dumpJSON(sortedCopy(JsonValue(top)), core::JsonEscape::kHTMLSafe);
}

// A missing or blank file gives edit an empty object, and read.existed tells them apart: false for
// missing, true for blank. A file holding null returns ok without calling edit. Nothing is written
// when edit fails or returns false.
Status updateClaudeJSON(
    const core::Paths& paths,
    const std::function<Result<bool>(jsonObject& top, const ClaudeJSONRead& read)>& edit) {
  const std::string path = paths.ClaudeState();
  std::lock_guard lock(paths.fileLock(path));
  QV_ASSIGN_OR_RETURN(auto content, readFile(path, Links::kFollow, core::kClaudeStateLimit));
  ClaudeJSONRead read{content.has_value()};
  ParsedState st;
  if (content) {
    QV_ASSIGN_OR_RETURN(st, parseState(*content, core::homeName(paths.Home, path)));
    if (st.isNull) return ok();
  }
  QV_ASSIGN_OR_RETURN(bool changed, edit(st.top, read));
  if (!changed) return ok();
  return writeClaudeFile(path, st.top);
}

Status ensureClaudeOnboarding(const core::Paths& paths) {
  return updateClaudeJSON(paths, [&](jsonObject& top, const ClaudeJSONRead& read) -> Result<bool> {
    // A flag that is already true needs no change and gets no record, so a restore without an
    // earlier record leaves it alone.
    if (flagIsTrue(top)) return false;
    const std::string backup = claudeOnboardingBackupPath(paths.Home);
    struct stat st {};
    // An existing record is kept, because it describes the state before the first change and a new
    // one would describe a later state.
    if (::lstat(backup.c_str(), &st) != 0) {
      // Record the state before our first change. Without this record the
      // change could never be undone, so a failed record stops here.
      const JsonValue* old = top.get(kFlag);
      // A missing file gives {"fileExisted":false,"hadKey":false}; a file with the flag false
      // gives {"fileExisted":true,"hadKey":true,"oldValue":false}. A null flag is recorded as
      // hadKey true without an oldValue.
      std::string text = "{\"fileExisted\":";
      text += read.existed ? "true" : "false";
      text += ",\"hadKey\":";
      text += old ? "true" : "false";
      if (old && !std::holds_alternative<std::nullptr_t>(old->v)) {
        text += ",\"oldValue\":";
        core::writeCompact(text, *old);
      }
      text += '}';
      if (auto w = writeOwnFile(backup, text); !w)
        return fail(w.error().wrapped("onboarding backup: "));
    }
    top.set(kFlag, true);
    return true;
  });
}

std::string claudeConsoleKeyRecordPath(const std::string& home) {
  return core::joinPath(home, ".quorvantix/claude-console-key.json");
}

// Tells by the record's presence alone; its content is not read.
bool claudeConsoleKeySetAside(const std::string& home) {
  struct stat st {};
  return ::lstat(claudeConsoleKeyRecordPath(home).c_str(), &st) == 0;
}

Status setAsideClaudeConsoleKey(const core::Paths& paths) {
  const std::string& home = paths.Home;
  Status done =
      updateClaudeJSON(paths, [&](jsonObject& top, const ClaudeJSONRead&) -> Result<bool> {
        const JsonValue* key = top.get(kConsoleKey);
        if (key == nullptr) return false;
        std::string record = "{\"value\":";
        core::writeCompact(record, *key);
        record += "}\n";
        // The record is written before the key is removed, so a failure here leaves the key in the
        // state file. If the state file's own write fails afterwards, the key is in both places,
        // and putBackClaudeConsoleKey then keeps the one in the file.
        QV_TRY(writeOwnFile(claudeConsoleKeyRecordPath(home), record));
        top.del(kConsoleKey);
        return true;
      });
  if (done) return ok();
  // A state file Claude Code cannot read as an object gives it no key to
  // send; such a file stays as it is.
  const std::string path = paths.ClaudeState();
  // The file is read again to tell the causes apart: content that does not parse as an object
  // turns the failure into ok, while a failed record write, for example, is still reported.
  QV_ASSIGN_OR_RETURN(auto content, readFile(path));
  if (content && !parseState(*content, core::homeName(home, path))) return ok();
  return done;
}

Status putBackClaudeConsoleKey(const core::Paths& paths) {
  std::lock_guard lock(claudeJSONMutex(paths));
  const std::string recordPath = claudeConsoleKeyRecordPath(paths.Home);
  QV_ASSIGN_OR_RETURN(auto recordText, readFile(recordPath, Links::kRefuse));
  if (!recordText) return ok();
  auto record = core::parseJSON(*recordText);
  const JsonValue* value = record && record->isObject() ? record->object().get("value") : nullptr;
  if (value != nullptr) {
    const JsonValue kept = *value;
    // A failed update returns here, before the unlink, so the record stays for another attempt.
    QV_TRY(updateClaudeJSON(paths, [&](jsonObject& top, const ClaudeJSONRead&) -> Result<bool> {
      // A key present now was not put there by this restore, so it wins over the recorded one.
      if (top.get(kConsoleKey) != nullptr) return false;
      top.set(kConsoleKey, kept);
      return true;
    }));
  }
  // A record damaged by hand holds nothing that could be put back.
  (void)::unlink(recordPath.c_str());
  return ok();
}

Status restoreClaudeOnboarding(const core::Paths& paths) {
  const std::string path = paths.ClaudeState();
  std::lock_guard lock(paths.fileLock(path));
  const std::string backupPath = claudeOnboardingBackupPath(paths.Home);
  auto dropBackup = [&] { (void)::unlink(backupPath.c_str()); };

  QV_ASSIGN_OR_RETURN(auto backupText, readFile(backupPath));
  // Without a record the engine has changed nothing that could be undone.
  if (!backupText) return ok();
  auto parsed = core::parseJSON(*backupText);
  if (!parsed || !parsed->isObject()) {
    dropBackup();
    return ok();
  }
  const jsonObject& b = parsed->object();
  // A missing or null field passes and leaves out at its default of false; any other type that is
  // not a boolean makes the whole record unusable.
  auto boolField = [&](const char* key, bool& out) {
    const JsonValue* v = b.get(key);
    if (!v || std::holds_alternative<std::nullptr_t>(v->v)) return true;
    if (!std::holds_alternative<bool>(v->v)) return false;
    out = std::get<bool>(v->v);
    return true;
  };
  bool fileExisted = false, hadKey = false;
  if (!boolField("fileExisted", fileExisted) || !boolField("hadKey", hadKey)) {
    dropBackup();
    return ok();
  }
  JsonValue oldValue;
  if (const JsonValue* v = b.get("oldValue")) oldValue = *v;

  // A read error returns with the record kept, unlike a missing file, which leaves nothing to undo
  // and drops it.
  QV_ASSIGN_OR_RETURN(auto content, readFile(path, Links::kFollow, core::kClaudeStateLimit));
  if (!content) {
    dropBackup();
    return ok();
  }
  if (qv::trimSpace(*content).empty()) {
    dropBackup();
    return ok();
  }
  auto st = parseState(*content, core::homeName(paths.Home, path));
  // If the flag is no longer true, the engine's change is already gone, so the file stays as it
  // is.
  if (!st || st->isNull || !flagIsTrue(st->top)) {
    dropBackup();
    return ok();
  }
  jsonObject& top = st->top;
  // With hadKey true and oldValue false the flag becomes false again; with hadKey false it is
  // removed.
  if (hadKey)
    top.set(kFlag, oldValue);
  else
    top.del(kFlag);
  // A file that did not exist before and held only the flag is now {} and is deleted. With other
  // keys in it, it is kept and rewritten without the flag.
  if (!fileExisted && top.len() == 0) {
    (void)::unlink(path.c_str());
    dropBackup();
    return ok();
  }
  // The record is dropped only after this write succeeds, so a failed restore can be repeated.
  QV_TRY(writeClaudeFile(path, top));
  dropBackup();
  return ok();
}

}  // namespace qv::runtime
