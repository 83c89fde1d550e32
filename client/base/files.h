// Atomic file writes. Every write goes through a fresh temporary file in the
// target's own folder (created exclusively, never through a symbolic link),
// is flushed to disk and renamed over the target, so a reader sees the old
// bytes or the new ones and a failure leaves no fragment behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace qv {

// Every temporary file the engine makes beside a target starts with this
// name, followed by a random decimal number, so a file left by a killed
// process can be told from the user's own files and removed later.
inline constexpr char kTempPrefix[] = ".quorvantix.tmp.";

// A write refused for lack of space on the file system (ENOSPC) or under the
// user's quota (EDQUOT). writeFileAtomic gives its failures this kind.
inline const Sentinel errNoSpace{"no space left"};

// Whether a failure came from a lack of space: the kind errNoSpace, or a
// system error text of ENOSPC or EDQUOT in its message (the form every
// write failure of ours and of the archive and download writers takes).
bool lacksSpace(const Error& error);

// Whether an atomic write is also flushed to the disk. Unflushed, a killed
// process still leaves the old or the new file, but a power cut may leave an
// empty one; that is only for files that are checked before every use (a
// cache's notes), where a flush would make the file system write out much
// more than the small file itself.
enum class WriteFlush { kDurable, kNone };

// Writes bytes to path atomically with the given permission bits. The folder
// must exist; it is never created here. On any failure the temporary file is
// removed and the target is left as it was. The temporary file is named with
// kTempPrefix.
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       WriteFlush flush = WriteFlush::kDurable);

// Whether writeFileAtomic could replace the file at path (or create it when
// it is missing): its nearest existing folder accepts new files and the file
// itself is not marked immutable or append-only, either of which refuses the
// rename over it. The system's error text when not. A link at path is not
// followed: callers pass the file a write would really replace.
Status checkReplaceable(const std::string& path);

// Removes the temporary files of ours (kTempPrefix) left in folder by a
// process that died during a write. Files that a write of this process is
// still busy with are kept. A missing folder is fine; each file that cannot
// be removed is skipped. Returns how many were removed.
std::size_t removeStaleTemps(const std::string& folder);

// writeFileAtomic with mode 0600, for files that may hold keys. Afterwards
// the folder is set to mode 0700, but only when it is one of the engine's own
// folders (inside a folder named ".quorvantix" or "quorvantix-client"); the
// home folder or any other folder of the user keeps its mode. A failure of
// that last step is ignored.
Status writePrivateFile(const std::string& path, std::string_view bytes,
                        WriteFlush flush = WriteFlush::kDurable);

// Whether a reader follows a symbolic link at the path itself. Files of the
// user may be links (a dotfile manager's); a file the engine made itself
// never is, so a link there is refused.
enum class Links { kFollow, kRefuse };

// Opens path for reading in a way that can never wait: without blocking
// (O_NONBLOCK), close-on-exec, and checked with fstat to be a regular file,
// so a pipe or a device standing where a file should be is refused at once
// instead of hanging whoever reads it. Returns the descriptor, or -1 with
// errno set: ENOENT when nothing is there, ELOOP for a link that links
// refuses, EISDIR for a folder, EINVAL for anything else that is no regular
// file, or the open's own reason. Every reader of files goes through it.
int openRegularFile(const std::string& path, Links links = Links::kFollow);

// A file refused because it is larger than its reader's limit: readFile
// gives that failure this kind and a FileTooLarge detail.
inline const Sentinel errTooLarge{"file too large"};

// Which file a refusal for size was about, for a caller that names it to
// the user, and the limit it passed.
struct FileTooLarge : ErrorDetail {
  FileTooLarge(std::string p, std::uint64_t l) : path(std::move(p)), limit(l) {}
  std::string path;
  std::uint64_t limit;
};

// The most a reader takes of a file whose caller names no limit of its
// own. Every file the engine reads is small; one far larger is refused
// rather than held whole in memory.
inline constexpr std::uint64_t kDefaultReadLimit = 16u << 20;

// The whole file's bytes, or nullopt when nothing is at path. The file is
// opened with openRegularFile. A file larger than limit bytes (by its size,
// or by what a read finds while it grows) is refused before its bytes are
// held: "read <path>: larger than <limit> bytes", of the kind errTooLarge.
// Other failures carry the system's text: "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::optional<std::string>> readFile(const std::string& path, Links links = Links::kFollow,
                                            std::uint64_t limit = kDefaultReadLimit);

// readFile for callers to whom a file that cannot be read (or is too
// large) counts as absent.
std::optional<std::string> readFileText(const std::string& path,
                                        std::uint64_t limit = kDefaultReadLimit);

// Opens path to append to, for a file of this user's own that only this
// user writes (a log): never through a symbolic link at path, created with
// mode 0600 when missing, and refused unless what is there is a regular
// file of this user with no other name (another user's file, or a hard link
// to one of the user's files, could otherwise take the lines). Returns the
// descriptor, or -1 with errno set (ELOOP for a link, EPERM for a file that
// is not this user's own, EINVAL for anything else).
int openPrivateAppend(const std::string& path);

// Appends bytes to path, opened with openPrivateAppend, in one write, so
// the lines of concurrent writers never interleave.
Status appendPrivateFile(const std::string& path, std::string_view bytes);

// True when the folder, or one of the folders that hold it, is named
// ".quorvantix" or "quorvantix-client".
bool isEngineFolder(const std::string& folder);

// Renames from to to only while nothing exists at to (a folder that
// appeared meanwhile, even an empty one, is never replaced): "exists" when
// something is there.
Status renameNoReplace(const std::string& from, const std::string& to);

// The system's text of a failed step: "<what> <path>: <the reason of err>".
std::string errnoText(std::string_view what, const std::string& path, int err);
// errnoText as an error, no space (ENOSPC, EDQUOT) of the kind errNoSpace.
Error errnoError(std::string_view what, const std::string& path, int err);

// Creates dir (cleaned lexically) and its missing parents, as mkdir -p does,
// but each new folder ends with exactly mode, whatever the umask (a folder
// another user could write into would let them plant files the agents
// run). A folder already there is kept as it is, and a file or anything
// else in the way is a failure (ENOTDIR). Every failure names the folder it
// could not make.
Status makeDirs(const std::string& dir, mode_t mode);

// makeDirs with mode 0700, and dir itself closed to others even when it
// was there already (a private folder of the engine's own records).
Status makePrivateDirs(const std::string& dir);

// Creates the one folder path with exactly mode, whatever the umask. A
// folder already there is a failure (EEXIST), as with mkdir.
Status makeFolder(const std::string& path, mode_t mode);

// Whether anything is at path, a dangling link included.
bool pathExists(const std::string& path);

// Removes the tree at path, its folders made writable first (an unpacked
// disk image or a copied app bundle may hold folders closed to writes). A
// symbolic link at path is removed itself, and none inside is followed.
// True when nothing is left at path.
bool removeTree(const std::string& path);

// A new folder in parent named prefix and six random characters, mode 0700,
// or the failure naming it.
Result<std::string> makeTempFolder(const std::string& parent, const std::string& prefix);

// Removes the tree at path (removeTree) when it goes out of scope; an empty
// path removes nothing.
struct FolderGuard {
  FolderGuard() = default;
  explicit FolderGuard(std::string folder) : path(std::move(folder)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard();

  std::string path;
};

}  // namespace qv
