// The way back: the install stamp, Clear (take out everything the engine put
// in) and Restore (Clear, then put the users' own versions back).
#include <sys/stat.h>

#include "core/backup.h"
#include "core/core.h"
#include "core/pyjson.h"
#include "core/user_files.h"
#include "core/writers.h"

namespace qv::core {

Status Paths::WriteStamp(std::string_view agent, std::string_view cli) const {
  QV_TRY(makeDirs(Dir()));
  // The callers pass fixed words; writing them as JSON texts keeps the line
  // well-formed whatever they hold.
  std::string line = "{\"assistant\":";
  writeString(line, agent);
  line += ",\"cli\":";
  writeString(line, cli);
  line += ",\"connection\":\"ok\"}\n";
  QV_TRY(atomicWrite(Stamp(), line, 0600));
  (void)removeFile(ErrorLog());
  return ok();
}

bool hasOurMarks(std::string_view text, std::string_view start, bool codexMode) {
  const auto& p = patterns();
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    if (line == start) return true;
    if (codexMode && (lineMatches(p.ourProvider, line) || lineMatches(p.ourModel, line) ||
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
    const auto& p = patterns();
    std::vector<std::string> lines = splitLines(text);
    std::erase_if(lines, [&](const std::string& l) {
      return lineMatches(p.ourProvider, l) || lineMatches(p.ourModel, l) ||
             lineMatches(p.ourCatalog, l);
    });
    text = trimTrailingNewlines(joinLines(lines));
  }
  text += '\n';
  return atomicWrite(target, text, st.st_mode & 07777);
}

Status removeIfLeftEmpty(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string content, readText(path));
  if (content.empty() || content == "\n" || content == "{}\n") return removeFile(path);
  return ok();
}

Status Paths::Clear() const {
  std::lock_guard lock(fileLock(manifestPath()));
  QV_ASSIGN_OR_RETURN(Manifest m, loadManifest());
  const std::string settings = ClaudeSettings();
  if (m.Files.empty() || m.Files.contains(m.key(settings))) QV_TRY(clearClaude(settings));
  QV_TRY(stripMarkedFile(CodexConfig(), kProviderStart, kProviderEnd, true));
  QV_TRY(stripMarkedFile(Zshrc(), kConnectionStart, kConnectionEnd, false));
  QV_TRY(stripMarkedFile(Bashrc(), kConnectionStart, kConnectionEnd, false));
  const std::string own[] = {
      CodexEnv(), CodexCatalog(), joinPath(Dir(), "model-prefs.json"), Stamp(), ErrorLog(),
  };
  for (const auto& f : own) QV_TRY(removeFile(f));
  removeDirIfEmpty(Dir());
  return ok();
}

Status Paths::Restore(bool force, RestoreResult& result) const {
  result = RestoreResult{};
  std::lock_guard lock(fileLock(manifestPath()));
  QV_ASSIGN_OR_RETURN(Manifest m, loadManifest());
  result.Edited = m.edited();
  if (!result.Edited.empty() && !force) return std::unexpected(filesChanged());
  QV_TRY(Clear());

  for (const auto& key : m.keys()) {
    const BackupEntry entry = m.Files.at(key);
    const std::string path = m.abs(key);
    const std::string copy = path + kBackupSuffix;
    std::lock_guard fileLocked(fileLock(path));
    auto hash = fileHash(copy);
    if (entry.HadOriginal && hash && *hash == entry.Original) {
      struct stat st {};
      bool present = false;
      QV_TRY(statPath(copy, st, present));
      if (!present) return std::unexpected(osError("stat", copy, ENOENT));
      // A linked managed file gets the user's content where the link points.
      QV_TRY(copyFile(copy, resolveLink(path), st.st_mode & 07777));
      QV_TRY(removeFile(copy));
      result.Restored.push_back(path);
      result.Files.push_back({path, true});
      result.BackupUsed = true;
    } else {
      // The engine created the file: it goes when nothing else was put in.
      // A user's version whose copy is missing or changed stays as cleared.
      // Behind a link the engine created the file the link points to, so
      // that file goes and the link stays as the user left it.
      if (!entry.HadOriginal) QV_TRY(removeIfLeftEmpty(resolveLink(path)));
      result.Cleared.push_back(path);
      result.Files.push_back({path, false});
    }
    m.Files.erase(key);
  }
  QV_TRY(m.save());
  removeDirIfEmpty(Dir());
  return ok();
}

Result<RestoreResult> Paths::Restore(bool force) const {
  RestoreResult r;
  QV_TRY(Restore(force, r));
  return r;
}

}  // namespace qv::core
