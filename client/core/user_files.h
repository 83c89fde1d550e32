// Writes into files that belong to the user (the agents' own configuration
// and instruction files), shared by every part of the engine that edits them:
// the manifest's and a file's lock held together (the locks are its Paths'),
// the writer that keeps a file's mode and links, and the write under the
// backup manifest's rules.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/core.h"

namespace qv::core {

// Replaces a user's file atomically. The parent folder is created (with its
// missing parents, mode 0755) when missing; a symbolic link at path is
// written through to its target, which keeps its permission bits; a file
// that does not exist yet gets newFileMode. No newline is added.
Status writeUserFile(const std::string& path, std::string_view data, mode_t newFileMode);

// Fails with fileLocked when a write of the managed file at path (through a
// link, where it points) could not replace it. Writers check every file of a
// change before the first of them is touched, so a locked one leaves the
// others as they were.
Status checkWritable(const Paths& paths, const std::string& path);

// The manifest's lock, then the file's, held for one read-change-write step
// of a file that the backup manifest covers.
class ManagedFileLock {
 public:
  ManagedFileLock(const Paths& paths, const std::string& path)
      : manifest_(paths.fileLock(paths.manifestPath())), file_(paths.fileLock(path)) {}

 private:
  std::lock_guard<std::recursive_mutex> manifest_;
  std::lock_guard<std::recursive_mutex> file_;
};

// writeUserFile under the backup manifest's rules: before the engine's first
// change the file's bytes are kept beside it and recorded, and after the
// write its new hash is recorded, so Restore puts the user's bytes back.
// The caller holds a ManagedFileLock for the path.
Status writeManagedFile(const Paths& paths, const std::string& path, std::string_view data,
                        mode_t newFileMode);

}  // namespace qv::core
