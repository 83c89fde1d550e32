/*
 * Reads the free disk space at a path through statvfs.
 */
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {

Result<std::int64_t> freeDiskBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return fail(errnoError("statvfs", path, errno));
  // f_bavail leaves out blocks reserved for root and counts in f_frsize units: 1000 blocks of 4096
  // give 4096000.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

}  // namespace qv::runtime
