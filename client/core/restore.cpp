// The way back: the install stamp, Clear (take out everything the engine put
// in) and Restore (Clear, then put the users' own versions back).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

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

std::optional<std::string> stripMarkedText(std::string_view content, std::string_view start,
                                           std::string_view end, bool codexMode) {
  if (!hasOurMarks(content, start, codexMode)) return std::nullopt;
  const std::vector<std::string> lines = splitLines(content);
  std::string text = trimTrailingNewlines(joinLines(codexMode && start == kProviderStart
                                                        ? dropProviderBlock(lines)
                                                        : dropBlock(lines, start, end)));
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
  return text;
}

Status stripMarkedFile(const Paths& paths, const std::string& path, std::string_view start,
                       std::string_view end, bool codexMode) {
  std::lock_guard lock(paths.fileLock(path));
  const std::string target = resolveLink(path);
  struct stat st {};
  bool present = false;
  QV_TRY(statPath(target, st, present));
  if (!present || !S_ISREG(st.st_mode)) return ok();
  QV_ASSIGN_OR_RETURN(std::string content, readText(target));
  std::optional<std::string> text = stripMarkedText(content, start, end, codexMode);
  if (!text) return ok();
  return writeFileAtomic(target, *text, st.st_mode & 07777);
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

// Puts back into target every member of before (the user's version) that
// clearing before took out, where target lacks it: the user's own value of
// a member the engine's write had covered. cleared is before after clearing;
// null when clearing took out the whole object, all of whose members were
// then covered.
void putBackCovered(jsonObject& target, const jsonObject& before, const jsonObject* cleared) {
  for (std::size_t i = 0; i < before.keys().size(); ++i) {
    const std::string& k = before.keys()[i];
    const JsonValue& value = *before.get(k);
    const JsonValue* left = cleared != nullptr ? cleared->get(k) : nullptr;
    JsonValue* now = target.get(k);
    if (now == nullptr) {
      if (left == nullptr) target.insert(i, k, value);
      continue;
    }
    if (!now->isObject() || !value.isObject()) continue;
    if (left == nullptr) {
      putBackCovered(now->object(), value.object(), nullptr);
    } else if (left->isObject()) {
      putBackCovered(now->object(), value.object(), &left->object());
    }
  }
}

// settings.json after clearing, with the user's covered members put back
// from the backup text. A backup that is no JSON object has none to give.
std::string putBackClaude(const std::string& current, std::string backup) {
  std::string text = current;
  const bool bom = takeBOM(text);
  takeBOM(backup);
  auto before = parseJSON(backup);
  if (!before || !before->isObject()) return current;
  JsonValue doc = newObject();
  if (!trimSpace(text).empty()) {
    auto parsed = parseJSON(text);
    if (!parsed || !parsed->isObject()) return current;
    doc = std::move(*parsed);
  }
  JsonValue cleared = *before;
  clearClaudeKeys(cleared.object());
  const std::string was = dumpJSON(doc);
  putBackCovered(doc.object(), before->object(), &cleared.object());
  const std::string now = dumpJSON(doc);
  if (now == was) return current;
  return (bom ? std::string(kBOM) : std::string()) + now;
}

// The lines of a [model_providers.quorvantix] table in a TOML text: its
// header and its lines up to the next table, less the blank and comment
// lines just above that next table (the span the Codex writer drops).
std::vector<std::string> userProviderTable(const std::vector<std::string>& lines) {
  const auto& p = patterns();
  const std::vector<bool> code = codeLines(lines);
  std::size_t start = 0;
  while (start < lines.size() && !(code[start] && lineMatches(p.ourTable, lines[start]))) ++start;
  if (start == lines.size()) return {};
  std::size_t end = start + 1;
  while (end < lines.size() && !(code[end] && lineMatches(p.tableHeader, lines[end]))) ++end;
  while (end > start + 1 && code[end - 1]) {
    const std::string t(trimSpace(lines[end - 1]));
    if (!t.empty() && !t.starts_with('#')) break;
    --end;
  }
  return {lines.begin() + static_cast<std::ptrdiff_t>(start),
          lines.begin() + static_cast<std::ptrdiff_t>(end)};
}

// config.toml after clearing, with the user's own top-level provider, model
// and catalog lines put back from the backup text where clearing left no
// line for that key: the writer replaced those lines with its own.
std::string putBackCodex(const std::string& current, const std::string& backup) {
  const auto& p = patterns();
  auto topLines = [&](const std::vector<std::string>& lines) {
    const std::vector<bool> code = codeLines(lines);
    std::vector<std::string> top;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!code[i]) continue;
      if (lineMatches(p.tableHeader, lines[i])) break;
      top.push_back(lines[i]);
    }
    return top;
  };
  const std::vector<std::string> now = topLines(splitLines(current));
  const std::vector<std::string> before = topLines(splitLines(backup));
  std::vector<std::string> back;
  for (const RE2* key : {&p.providerKey, &p.modelKey, &p.catalogKey}) {
    auto has = [&](const std::string& l) { return lineMatches(*key, l); };
    if (std::any_of(now.begin(), now.end(), has)) continue;
    auto line = std::find_if(before.begin(), before.end(), has);
    // A line clearing would take out is ours in kind, never the user's.
    if (line == before.end() || hasOurMarks(*line, kProviderStart, true)) continue;
    back.push_back(*line);
  }
  std::vector<std::string> lines = splitLines(current);
  lines.insert(lines.begin(), back.begin(), back.end());
  // The user's own [model_providers.quorvantix] table, which our block took
  // the place of, goes back at the end where clearing left none.
  const std::vector<std::string> table = userProviderTable(splitLines(backup));
  const std::vector<bool> code = codeLines(lines);
  bool hasTable = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    hasTable = hasTable || (code[i] && lineMatches(p.ourTable, lines[i]));
  }
  if (!hasTable && !table.empty()) {
    lines = splitLines(trimTrailingNewlines(joinLines(lines)));
    if (!lines.empty() && !(lines.size() == 1 && lines[0].empty())) lines.emplace_back();
    lines.insert(lines.end(), table.begin(), table.end());
  } else if (back.empty()) {
    return current;
  }
  std::string out = trimTrailingNewlines(joinLines(lines)) + "\n";
  return parsesAsTOML(out) ? out : current;
}

// Whether a file changed since the engine's write can still be cleared key
// by key: settings.json must be a JSON object (or blank), config.toml TOML.
bool clearableEdit(const Paths& p, const std::string& path, std::string text) {
  if (path == p.ClaudeSettings()) {
    takeBOM(text);
    if (trimSpace(text).empty()) return true;
    auto doc = parseJSON(text);
    return doc && doc->isObject();
  }
  if (path == p.CodexConfig()) return parsesAsTOML(text);
  return true;
}

// Keeps the edited text of a file that no longer parses beside its backup
// copy, under the first free name, private since it may hold the relay key.
Result<std::string> keepEditedCopy(const std::string& path, const std::string& text) {
  const std::string base = path + kEditedSuffix;
  std::string name = base;
  struct stat st {};
  for (int n = 2; ::lstat(name.c_str(), &st) == 0; ++n) name = base + "." + std::to_string(n);
  QV_TRY(writeFileAtomic(name, text, 0600));
  return name;
}

// Gives the file at path (through a link, where it points) the permission
// bits mode; a file that has them already is not touched.
Status keepMode(const std::string& path, mode_t mode) {
  const std::string target = resolveLink(path);
  struct stat st {};
  bool present = false;
  QV_TRY(statPath(target, st, present));
  if (!present || (st.st_mode & 07777) == mode) return ok();
  if (::chmod(target.c_str(), mode) != 0) return fail(errnoError("chmod", target, errno));
  return ok();
}

// The user's version of a file changed since the engine's write: what
// clearing left, the covered values of the user put back from copy, with
// the copy's permission bits. Nothing is written when nothing changes.
Status putBackEdited(const Paths& p, const std::string& path, const std::string& copy,
                     mode_t mode) {
  const std::string target = resolveLink(path);
  QV_ASSIGN_OR_RETURN(std::string current, readText(target));
  QV_ASSIGN_OR_RETURN(auto backup, readFile(copy, Links::kRefuse));
  std::string out = current;
  if (backup && path == p.ClaudeSettings()) out = putBackClaude(current, *backup);
  if (backup && path == p.CodexConfig()) out = putBackCodex(current, *backup);
  if (out == current) return keepMode(path, mode);
  return writeFileAtomic(target, out, mode);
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
    step(config, [&] { return stripMarkedFile(p, config, kProviderStart, kProviderEnd, true); });
  step(p.Zshrc(),
       [&] { return stripMarkedFile(p, p.Zshrc(), kConnectionStart, kConnectionEnd, false); });
  step(p.Bashrc(),
       [&] { return stripMarkedFile(p, p.Bashrc(), kConnectionStart, kConnectionEnd, false); });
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
  // user's bytes already; clearing would only rewrite it in our layout, and
  // it is not written at all, so a locked file that was never changed is no
  // failure. A file changed after our write is read before clearing, so
  // that an edit that no longer parses can be kept.
  std::vector<std::string> untouched;
  std::map<std::string, std::string> edits;
  for (const auto& key : m.keys()) {
    const BackupEntry& e = m.Files.at(key);
    const std::string path = m.abs(key);
    auto h = fileHash(path);
    if (e.HadOriginal && h && *h == e.Original) {
      untouched.push_back(path);
    } else if (!e.Written.empty() && h && (e.UserEdited || (*h != e.Written && *h != e.Pending))) {
      if (auto text = readText(resolveLink(path))) edits[path] = std::move(*text);
    }
  }
  std::vector<LeftFile> cleared;
  clearInto(*this, m, cleared, untouched);

  std::vector<LeftFile> left;
  for (const auto& key : m.keys()) {
    const BackupEntry entry = m.Files.at(key);
    const std::string path = m.abs(key);
    const std::string copy = path + kBackupSuffix;
    std::lock_guard fileLocked(fileLock(path));
    const auto edit = edits.find(path);
    const bool unclearable = edit != edits.end() && !clearableEdit(*this, path, edit->second);
    // A copy that cannot be hashed (a pipe, a link, a device put there) is
    // no usable copy; the reader never waits on it.
    auto hash = fileHash(copy, Links::kRefuse);
    Status handled = ok();
    bool usedBackup = false;
    // The edited version of a file that is put back whole, or that goes, is
    // kept first: nothing of the user's is lost when the next step fails.
    auto keepEdit = [&]() -> Status {
      QV_ASSIGN_OR_RETURN(std::string kept, keepEditedCopy(path, edit->second));
      result.KeptEdited.push_back(std::move(kept));
      return ok();
    };
    if (entry.HadOriginal && hash && *hash == entry.Original) {
      struct stat st {};
      bool present = false;
      handled = statPath(copy, st, present);
      if (handled && !present) handled = fail(errnoError("stat", copy, ENOENT));
      const mode_t mode = st.st_mode & 07777;
      const bool asItWas = std::find(untouched.begin(), untouched.end(), path) != untouched.end();
      if (handled && asItWas) {
        handled = keepMode(path, mode);
      } else if (handled && edit != edits.end() && !unclearable) {
        // What clearing could not take out stays in; the file is left.
        auto failed = std::find_if(cleared.begin(), cleared.end(),
                                   [&](const LeftFile& f) { return f.path == path; });
        handled =
            failed != cleared.end() ? fail(failed->error) : putBackEdited(*this, path, copy, mode);
      } else if (handled) {
        if (unclearable) handled = keepEdit();
        // A linked managed file gets the user's content where the link points.
        if (handled) handled = copyFile(copy, resolveLink(path), mode, Links::kRefuse);
      }
      if (handled) handled = removeFile(copy);
      usedBackup = handled.has_value();
    } else if (!entry.HadOriginal) {
      // The engine created the file: it goes when nothing else was put in.
      // Behind a link the engine created the file the link points to, so
      // that file goes and the link stays as the user left it. One that no
      // longer parses still holds the engine's part: it goes, its edited
      // version kept.
      if (unclearable) {
        handled = keepEdit();
        if (handled) handled = removeFile(resolveLink(path));
        if (handled) std::erase_if(cleared, [&](const LeftFile& f) { return f.path == path; });
      } else {
        handled = removeIfLeftEmpty(resolveLink(path));
      }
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
