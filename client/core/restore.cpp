// The way back: the install stamp, Clear (take out everything the engine put
// in) and Restore (Clear, then put the users' own versions back).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "core/backup.h"
#include "core/core.h"
#include "core/pyjson.h"
#include "core/user_files.h"
#include "core/writers.h"

namespace qv::core {

Status Paths::WriteStamp(std::string_view agent, std::string_view cli) const {
  QV_TRY(makeDirs(Dir(), 0700));
  // The callers pass fixed words; writing them as JSON texts keeps the line
  // well-formed whatever they hold.
  std::string line = "{\"assistant\":";
  writeString(line, agent);
  line += ",\"cli\":";
  writeString(line, cli);
  line += ",\"connection\":\"ok\"}\n";
  QV_TRY(writeFileAtomic(Stamp(), line, 0600));
  // An old error log that stays only tells of an earlier failure.
  (void)removeFile(ErrorLog());
  return ok();
}

bool hasOurMarks(std::string_view text, std::string_view start, bool codexMode) {
  const auto& p = patterns();
  const std::vector<std::string> lines = splitLines(text);
  const std::vector<bool> code = codexMode ? codeLines(lines) : std::vector<bool>();
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    if (line == start) return true;
    if (codexMode && code[k] &&
        (lineMatches(p.ourProvider, line) || lineMatches(p.ourModel, line) ||
         lineMatches(p.ourCatalog, line))) {
      return true;
    }
  }
  return false;
}

Status stripMarkedFile(const std::string& path, std::string_view start, std::string_view end,
                       bool codexMode) {
  std::lock_guard lock(fileLock(path));
  const std::string target = resolveLink(path);
  struct stat st {};
  bool present = false;
  QV_TRY(statPath(target, st, present));
  if (!present || !S_ISREG(st.st_mode)) return ok();
  QV_ASSIGN_OR_RETURN(std::string content, readText(target));
  if (!hasOurMarks(content, start, codexMode)) return ok();

  std::string text = trimTrailingNewlines(joinLines(dropBlock(splitLines(content), start, end)));
  if (codexMode) {
    // Our lines are taken out only where they are lines of their own, never
    // from inside a user's multi-line text.
    const auto& p = patterns();
    const std::vector<std::string> lines = splitLines(text);
    const std::vector<bool> code = codeLines(lines);
    std::vector<std::string> kept;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const std::string& l = lines[k];
      if (code[k] && (lineMatches(p.ourProvider, l) || lineMatches(p.ourModel, l) ||
                      lineMatches(p.ourCatalog, l))) {
        continue;
      }
      kept.push_back(l);
    }
    text = trimTrailingNewlines(joinLines(kept));
  }
  text += '\n';
  return writeFileAtomic(target, text, st.st_mode & 07777);
}

Status removeIfLeftEmpty(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string content, readText(path));
  if (content.empty() || content == "\n" || content == "{}\n") return removeFile(path);
  return ok();
}

namespace {

// One file that Clear or Restore could not handle, with the reason.
struct LeftFile {
  std::string path;
  Error error;
};

Error leftError(const std::vector<LeftFile>& left) {
  // The paths are in the text so that the caller can say what is left; the
  // reasons are the system's own texts.
  std::string text = "core: files left as they were:";
  for (const auto& f : left) text += " " + f.path + " (" + f.error.message() + ");";
  text.pop_back();
  return Error(std::move(text));
}

}  // namespace

// Every step runs, whatever failed before it: a file that cannot be cleared
// must not keep the key in the others. The failures are collected in left.
// Files in untouched are left as they are.
static void clearInto(const Paths& p, const Manifest& m, std::vector<LeftFile>& left,
                      const std::vector<std::string>& untouched = {}) {
  auto step = [&](const std::string& path, auto clear) {
    if (std::find(untouched.begin(), untouched.end(), path) != untouched.end()) return;
    if (Status s = clear(); !s) left.push_back({path, s.error()});
  };
  const std::string settings = p.ClaudeSettings();
  const std::string helper = p.ClaudeKeyHelper();
  if (m.Files.empty() || m.Files.contains(m.key(settings)) || p.ClaudeKeyHelperSetAside()) {
    // A settings.json that holds the user's bytes already holds their helper.
    if (std::find(untouched.begin(), untouched.end(), settings) != untouched.end()) {
      step(helper, [&] { return removeFile(helper); });
    } else {
      step(settings, [&] { return clearClaude(settings, helper); });
    }
  }
  // The agents' folders are where the user's environment names them now; a
  // file the engine wrote in a folder named before (CODEX_HOME or
  // CLAUDE_CONFIG_DIR set or changed since) is cleared as well, or the key
  // would stay in it.
  std::vector<std::string> configs = {p.CodexConfig()};
  for (const auto& key : m.keys()) {
    const std::string path = m.abs(key);
    if (std::find(untouched.begin(), untouched.end(), path) != untouched.end()) continue;
    if (path.ends_with("/config.toml") && path != p.CodexConfig()) configs.push_back(path);
    if (path.ends_with("/settings.json") && path != settings)
      step(path, [&] { return clearClaude(path, helper); });
  }
  for (const auto& config : configs)
    step(config, [&] { return stripMarkedFile(config, kProviderStart, kProviderEnd, true); });
  step(p.Zshrc(),
       [&] { return stripMarkedFile(p.Zshrc(), kConnectionStart, kConnectionEnd, false); });
  step(p.Bashrc(),
       [&] { return stripMarkedFile(p.Bashrc(), kConnectionStart, kConnectionEnd, false); });
  const std::string own[] = {
      p.CodexEnv(), p.CodexCatalog(), joinPath(p.Dir(), "model-prefs.json"),
      p.Stamp(),    p.ErrorLog(),
  };
  for (const auto& f : own) step(f, [&] { return removeFile(f); });
  removeDirIfEmpty(p.Dir());
}

Status Paths::Clear() const {
  std::lock_guard lock(fileLock(manifestPath()));
  QV_ASSIGN_OR_RETURN(Manifest m, loadManifest());
  std::vector<LeftFile> left;
  clearInto(*this, m, left);
  if (!left.empty()) return std::unexpected(leftError(left));
  return ok();
}

std::vector<std::string> Paths::tempFolders() const {
  std::vector<std::string> dirs = {cleanPath(Home), joinPath(Home, ".claude"),
                                   joinPath(Home, ".codex"), Dir()};
  // The folders the user's environment names, once they are known: the
  // clean-up at start never waits for the login shell's answer, and a
  // restore asks for them before it cleans up.
  if (const AgentDirs* named = Agents ? Agents->ready() : nullptr) {
    for (const auto& d : {named->ClaudeConfigDir, named->CodexHome})
      if (!d.empty()) dirs.push_back(cleanPath(d));
  }
  // Where linked managed files really live, since they are written there.
  const bool named = !Agents || Agents->ready();
  for (const auto& f :
       {named ? ClaudeSettings() : joinPath(Home, ".claude/settings.json"),
        named ? CodexConfig() : joinPath(Home, ".codex/config.toml"), Zshrc(), Bashrc()}) {
    const std::string target = resolveLink(f);
    if (target != f) dirs.push_back(target.substr(0, target.rfind('/')));
  }
  // The engine's own folders one level down (the extension stores, tools).
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Dir(), ec)) {
    std::error_code typeEc;
    if (e.is_directory(typeEc) && !e.is_symlink(typeEc)) dirs.push_back(e.path().string());
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

std::size_t Paths::RemoveStaleTemps() const {
  std::size_t removed = 0;
  for (const auto& d : tempFolders()) removed += removeStaleTemps(d);
  return removed;
}

Status Paths::Restore(bool force, RestoreResult& result) const {
  result = RestoreResult{};
  std::lock_guard lock(fileLock(manifestPath()));
  QV_ASSIGN_OR_RETURN(Manifest m, loadManifest());
  result.Edited = m.edited();
  if (!result.Edited.empty() && !force) return std::unexpected(filesChanged());
  // Temporary files of writes a killed engine never finished may hold a key.
  if (Agents) (void)Agents->get();
  RemoveStaleTemps();
  // A managed file that still holds exactly the user's recorded version (the
  // engine died before its first write, or before the copy was made) is the
  // user's bytes already; clearing would only rewrite it in our layout.
  std::vector<std::string> untouched;
  for (const auto& key : m.keys()) {
    const BackupEntry& e = m.Files.at(key);
    auto h = e.HadOriginal ? fileHash(m.abs(key)) : Result<std::string>(std::string());
    if (e.HadOriginal && h && *h == e.Original) untouched.push_back(m.abs(key));
  }
  std::vector<LeftFile> cleared;
  clearInto(*this, m, cleared, untouched);

  std::vector<LeftFile> left;
  for (const auto& key : m.keys()) {
    const BackupEntry entry = m.Files.at(key);
    const std::string path = m.abs(key);
    const std::string copy = path + kBackupSuffix;
    std::lock_guard fileLocked(fileLock(path));
    // A copy that cannot be hashed (a pipe, a link, a device put there) is
    // no usable copy; the reader never waits on it.
    auto hash = fileHash(copy, Links::kRefuse);
    Status handled = ok();
    bool usedBackup = false;
    if (entry.HadOriginal && hash && *hash == entry.Original) {
      struct stat st {};
      bool present = false;
      handled = statPath(copy, st, present);
      if (handled && !present) handled = fail(errnoError("stat", copy, ENOENT));
      // A linked managed file gets the user's content where the link points.
      if (handled) handled = copyFile(copy, resolveLink(path), st.st_mode & 07777, Links::kRefuse);
      if (handled) handled = removeFile(copy);
      usedBackup = handled.has_value();
    } else if (!entry.HadOriginal) {
      // The engine created the file: it goes when nothing else was put in.
      // Behind a link the engine created the file the link points to, so
      // that file goes and the link stays as the user left it.
      handled = removeIfLeftEmpty(resolveLink(path));
    }
    // A user's version whose copy is missing or changed stays as cleared.
    if (!handled) {
      // Kept in the manifest, so a later restore tries this file again. Its
      // reason here says more than the clearing's.
      std::erase_if(cleared, [&](const LeftFile& f) { return f.path == path; });
      left.push_back({path, handled.error()});
      continue;
    }
    if (usedBackup) {
      // The user's own settings.json is back, with the helper it held.
      if (path == ClaudeSettings()) (void)removeFile(ClaudeKeyHelper());
      result.Restored.push_back(path);
      result.BackupUsed = true;
      // The user's bytes are back, so a failure to clear them no longer matters.
      std::erase_if(cleared,
                    [&](const LeftFile& f) { return resolveLink(f.path) == resolveLink(path); });
    } else {
      result.Cleared.push_back(path);
    }
    result.Files.push_back({path, usedBackup});
    m.Files.erase(key);
  }
  left.insert(left.begin(), cleared.begin(), cleared.end());
  Status saved = m.save();
  if (!saved) left.push_back({m.path(), saved.error()});
  removeDirIfEmpty(Dir());
  for (const auto& f : left) result.Left.push_back(f.path);
  if (!left.empty()) return std::unexpected(leftError(left));
  return ok();
}

Result<RestoreResult> Paths::Restore(bool force) const {
  RestoreResult r;
  QV_TRY(Restore(force, r));
  return r;
}

}  // namespace qv::core
