// The backup manifest: for every managed file, whether a copy of the user's
// version was kept beside it and the hashes that tell whether anyone changed
// the file after the engine's last write.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "core/core.h"

namespace qv::core {

// Suffix of the copy kept beside a managed file before its first change.
inline constexpr char kBackupSuffix[] = ".quorvantix.bak";
// Suffix of the copy kept beside a managed file of the edited version that
// Restore could not clear key by key (it no longer parsed).
inline constexpr char kEditedSuffix[] = ".quorvantix.edited";
// Start of the comment line that records a write begun (BackupEntry.Pending).
inline constexpr char kPendingMark[] = "# pending\t";
// Start of the comment line that records BackupEntry.UserEdited.
inline constexpr char kUserEditedMark[] = "# user-edited\t";
inline constexpr char kManifestHeader[] = "# quorvantix backup manifest v1";

struct BackupEntry {
  bool HadOriginal = false;  // the file existed before our first touch; a copy exists
  std::string Original;      // SHA-256 of the copy, empty when !HadOriginal
  std::string Written;       // SHA-256 right after our last write, empty until then
  // SHA-256 of a write begun and not yet recorded: a file that holds it was
  // written by the engine, killed before recordWrite, not changed by the
  // user. Saved as a comment line, which a reader of the four fields skips.
  std::string Pending;
  // The user changed the file between two writes of the engine: the later
  // write carried the change on, and Restore keeps it as it keeps a change
  // made after the last write. Saved as a comment line too.
  bool UserEdited = false;
};

// A loaded manifest. Keys are file paths relative to root.
class Manifest {
 public:
  Manifest(std::string path, std::string root) : path_(std::move(path)), root_(std::move(root)) {}

  // Parses the manifest text; a line that is not four TAB-separated fields is
  // ErrConfigUnreadable.
  static Result<Manifest> parse(std::string path, std::string root, std::string_view text);

  // Writes the manifest (mode 0600), or deletes its file when no entry is left.
  Status save() const;

  // Call before the first change of a managed file: keeps a copy of the file
  // as it is (unless a copy already stands for it) and records the entry.
  Status backupOnce(const std::string& path);

  // Call right before writing bytes to a managed file whose entry exists.
  Status intendWrite(const std::string& path, std::string_view bytes);

  // Call right after writing a managed file: records the hash of its content.
  Status recordWrite(const std::string& path);

  // Absolute paths of files whose content no longer matches Written (nor a
  // write begun after it), or that the user changed between two writes.
  std::vector<std::string> edited() const;

  // The key of a file: its path relative to root, or the path itself.
  std::string key(const std::string& path) const;
  // The path of a key: the key when absolute, else root joined with it.
  std::string abs(const std::string& key) const;
  // Keys in byte order.
  std::vector<std::string> keys() const;

  // The manifest file's text as save writes it.
  std::string render() const;

  const std::string& path() const { return path_; }
  const std::string& root() const { return root_; }
  std::map<std::string, BackupEntry> Files;

 private:
  std::string path_;
  std::string root_;
};

// SHA-256 of a file's content as 64 lower-case hex digits. The file is read
// with base's reader, so a pipe or a device at path fails at once; a
// missing file is a failure too. links says whether a link at path itself
// is followed: a backup copy is the engine's own file and never a link.
Result<std::string> fileHash(const std::string& path, Links links = Links::kFollow);

// Reads source whole (as fileHash reads it) and writes it to target with
// writeFileAtomic and mode.
Status copyFile(const std::string& source, const std::string& target, mode_t mode,
                Links links = Links::kFollow);

using qv::relPath;

}  // namespace qv::core
