#include "core/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/crypto.h"
#include "core/primitives.h"

namespace qv::core {

namespace {

// The whole file; unlike readText, a missing file is a failure, since a
// deleted managed file has to count as changed. Managed files are the
// agents' and the shells' own, held to their limit: one too large is
// refused before any backup of it is made.
Result<std::string> readWhole(const std::string& path, Links links) {
  QV_ASSIGN_OR_RETURN(std::optional<std::string> data, readFile(path, links, kAgentFileLimit));
  if (!data) return fail(errnoError("open", path, ENOENT));
  return std::move(*data);
}

}  // namespace

Result<std::string> fileHash(const std::string& path, Links links) {
  QV_ASSIGN_OR_RETURN(std::string data, readWhole(path, links));
  return sha256Hex(data);
}

Status copyFile(const std::string& source, const std::string& target, mode_t mode, Links links) {
  QV_ASSIGN_OR_RETURN(std::string data, readWhole(source, links));
  return writeFileAtomic(target, data, mode);
}

std::string Manifest::key(const std::string& path) const {
  auto rel = relPath(root_, path);
  return rel ? *rel : path;
}

std::string Manifest::abs(const std::string& key) const {
  if (key.starts_with('/')) return key;
  return joinPath(root_, key);
}

std::vector<std::string> Manifest::keys() const {
  // std::map already orders its keys by byte comparison.
  std::vector<std::string> out;
  out.reserve(Files.size());
  for (const auto& [k, e] : Files) out.push_back(k);
  return out;
}

Result<Manifest> Manifest::parse(std::string path, std::string root, std::string_view text) {
  Manifest m(std::move(path), std::move(root));
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    if (line.starts_with(kPendingMark)) {
      std::string_view rest = line.substr(std::string_view(kPendingMark).size());
      const std::size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) continue;
      if (auto it = m.Files.find(std::string(rest.substr(0, tab))); it != m.Files.end())
        it->second.Pending = std::string(rest.substr(tab + 1));
      continue;
    }
    if (line.starts_with(kUserEditedMark)) {
      const std::string k(line.substr(std::string_view(kUserEditedMark).size()));
      if (auto it = m.Files.find(k); it != m.Files.end()) it->second.UserEdited = true;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    std::size_t a = 0;
    for (;;) {
      std::size_t b = line.find('\t', a);
      if (b == std::string_view::npos) {
        fields.push_back(line.substr(a));
        break;
      }
      fields.push_back(line.substr(a, b - a));
      a = b + 1;
    }
    if (fields.size() != 4) return std::unexpected(configUnreadable());
    BackupEntry e;
    e.HadOriginal = fields[1] == "1";
    e.Original = fields[2] == "-" ? "" : std::string(fields[2]);
    e.Written = fields[3] == "-" ? "" : std::string(fields[3]);
    m.Files[std::string(fields[0])] = std::move(e);
  }
  return m;
}

Result<Manifest> Paths::loadManifest() const {
  const std::string path = manifestPath();
  QV_ASSIGN_OR_RETURN(std::string text, readText(path));
  return Manifest::parse(path, Home, text);
}

std::string Manifest::render() const {
  std::string out = kManifestHeader;
  out += '\n';
  for (const auto& k : keys()) {
    const BackupEntry& e = Files.at(k);
    out += k;
    out += '\t';
    out += e.HadOriginal ? "1" : "0";
    out += '\t';
    out += e.Original.empty() ? "-" : e.Original;
    out += '\t';
    out += e.Written.empty() ? "-" : e.Written;
    out += '\n';
  }
  // After every entry, so the entry a line names is known when it is read.
  for (const auto& k : keys()) {
    const BackupEntry& e = Files.at(k);
    if (!e.Pending.empty()) out += kPendingMark + k + '\t' + e.Pending + '\n';
    if (e.UserEdited) out += kUserEditedMark + k + '\n';
  }
  return out;
}

Status Manifest::save() const {
  if (Files.empty()) return removeFile(path_);
  QV_TRY(makeDirs(joinPath(root_, ".quorvantix"), 0700));
  return writeFileAtomic(path_, render(), 0600);
}

Status Manifest::backupOnce(const std::string& path) {
  const std::string k = key(path);
  const std::string copy = path + kBackupSuffix;
  struct stat st {};
  if (auto it = Files.find(k); it != Files.end()) {
    // The entry was saved before its copy was made; a crash in between
    // leaves the entry without its copy. While the file is still exactly
    // the recorded version, the copy is made now.
    const BackupEntry& e = it->second;
    if (e.HadOriginal && ::lstat(copy.c_str(), &st) != 0 && errno == ENOENT) {
      bool present = false;
      auto h = fileHash(path);
      if (h && *h == e.Original && statPath(path, st, present) && present && S_ISREG(st.st_mode)) {
        QV_TRY(copyFile(path, copy, st.st_mode & 07777));
      }
    }
    return ok();
  }
  BackupEntry e;
  // A copy left from an earlier, finished backup whose manifest was lost
  // stands for the user's version and is never overwritten by the current
  // (engine-written) file.
  if (::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    QV_ASSIGN_OR_RETURN(e.Original, fileHash(copy, Links::kRefuse));
    e.HadOriginal = true;
    Files[k] = std::move(e);
    return save();
  }
  // The file is looked at through a symbolic link, so a linked managed file
  // is backed up by the content it points to.
  bool present = false;
  QV_TRY(statPath(path, st, present));
  if (!present || !S_ISREG(st.st_mode)) {
    Files[k] = std::move(e);
    return save();
  }
  // The manifest names the copy before the copy exists: a crash between the
  // two steps can leave an entry without a copy (made up above on the next
  // write), never a copy that no manifest names, which a later connection
  // would take for the user's version even after the user changed the file.
  QV_ASSIGN_OR_RETURN(std::string data, readText(path));
  e.HadOriginal = true;
  e.Original = sha256Hex(data);
  Files[k] = std::move(e);
  QV_TRY(save());
  Status copied = writeFileAtomic(copy, data, st.st_mode & 07777);
  if (!copied) {
    // No copy: the entry must not claim one.
    Files.erase(k);
    // The copy's failure is the news. Should this save fail too, the entry
    // without a copy is made up on the next write, as after a crash.
    (void)save();
    return copied;
  }
  return ok();
}

Status Manifest::intendWrite(const std::string& path, std::string_view bytes) {
  auto it = Files.find(key(path));
  if (it == Files.end()) return ok();
  BackupEntry& e = it->second;
  // A file that is neither our last text nor one we began to write was
  // changed by the user, and the write about to happen carries it on.
  if (!e.Written.empty() && !e.UserEdited) {
    auto h = fileHash(path);
    e.UserEdited = h && *h != e.Written && *h != e.Pending;
  }
  e.Pending = sha256Hex(bytes);
  return save();
}

Status Manifest::recordWrite(const std::string& path) {
  auto it = Files.find(key(path));
  if (it == Files.end()) return ok();
  QV_ASSIGN_OR_RETURN(it->second.Written, fileHash(path));
  it->second.Pending.clear();
  return save();
}

std::vector<std::string> Manifest::edited() const {
  std::vector<std::string> out;
  for (const auto& k : keys()) {
    const BackupEntry& e = Files.at(k);
    if (e.Written.empty()) continue;
    const std::string p = abs(k);
    auto h = fileHash(p);
    if (e.UserEdited || !h || (*h != e.Written && *h != e.Pending)) out.push_back(p);
  }
  return out;
}

Result<std::vector<std::string>> Paths::EditedSinceWrite() const {
  QV_ASSIGN_OR_RETURN(Manifest m, loadManifest());
  return m.edited();
}

}  // namespace qv::core
