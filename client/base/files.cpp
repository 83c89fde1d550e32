#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/paths.h"

namespace qv {

std::string errnoText(std::string_view what, const std::string& path, int err) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return text;
}

Error errnoError(std::string_view what, const std::string& path, int err) {
  return Error(errnoText(what, path, err), err == ENOSPC || err == EDQUOT ? &errNoSpace : nullptr);
}

Status makeFolder(const std::string& path, mode_t mode) {
  // The umask can only take bits away, so the folder is never wider than
  // mode on the way; the chmod then gives back what a strict umask took.
  if (::mkdir(path.c_str(), mode) != 0) return fail(errnoError("mkdir", path, errno));
  if (::chmod(path.c_str(), mode) != 0) return fail(errnoError("chmod", path, errno));
  return ok();
}

Status makeDirs(const std::string& dir, mode_t mode) {
  const std::string clean = cleanPath(dir);
  std::string cur = clean.starts_with('/') ? "/" : "";
  for (std::string_view part : pathNames(clean)) {
    if (!cur.empty() && cur.back() != '/') cur += '/';
    cur += part;
    if (::mkdir(cur.c_str(), mode) == 0) {
      if (::chmod(cur.c_str(), mode) != 0) return fail(errnoError("chmod", cur, errno));
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(errnoError("mkdir", cur, err == EEXIST ? ENOTDIR : err));
  }
  return ok();
}

Status makePrivateDirs(const std::string& dir) {
  QV_TRY(makeDirs(dir, 0700));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(errnoText("chmod", dir, errno));
  return ok();
}

namespace {

// The names of the temporary files this process is writing right now. The
// stale-file sweep runs beside other writers (a restore while a store is
// saved), and must never take a file that is about to be renamed into place.
// Names carry a random 64-bit number, so the name alone identifies a file.
std::mutex gBusyMu;
std::set<std::string>& busyTemps() {
  static std::set<std::string> s;
  return s;
}

// Marks a temporary file busy for its lifetime.
class BusyTemp {
 public:
  explicit BusyTemp(std::string name) : path_(std::move(name)) {
    std::lock_guard lock(gBusyMu);
    busyTemps().insert(path_);
  }
  ~BusyTemp() {
    std::lock_guard lock(gBusyMu);
    busyTemps().erase(path_);
  }
  BusyTemp(const BusyTemp&) = delete;
  BusyTemp& operator=(const BusyTemp&) = delete;

 private:
  std::string path_;
};

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       WriteFlush flush) {
  std::filesystem::path target(path);
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  if (target.filename().empty()) return fail("write " + path + ": not a file name");

  std::string tmp;
  int fd = -1;
  std::optional<BusyTemp> busy;
  // A fresh random name each time; an existing name is never reused. The
  // name is marked busy before the file exists, so a sweep cannot take it.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto hex = randomHex(8);
    if (!hex) return fail(hex.error());
    std::string name = kTempPrefix + std::to_string(std::stoull(*hex, nullptr, 16));
    tmp = folder + "/" + name;
    busy.reset();
    busy.emplace(std::move(name));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (const int err = errno; fd < 0 && err != EEXIST) return fail(errnoError("create", tmp, err));
  }
  if (fd < 0) return fail(errnoText("create", tmp, EEXIST));

  auto abandon = [&](const char* what) -> Status {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errnoError(what, path, err));
  };
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // Durable content before the rename, so a crash leaves the old or the new
  // file, never an empty one.
  if (flush == WriteFlush::kDurable && ::fsync(fd) != 0) return abandon("sync");
  if (::fchmod(fd, mode) != 0) return abandon("chmod");
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return abandon("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename");
  // Make the rename itself durable; a folder that cannot be opened is no
  // reason to report a write that already happened as failed.
  if (flush == WriteFlush::kNone) return ok();
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

Status checkReplaceable(const std::string& path) {
  // The rename needs a folder that takes new entries: a read-only mount, a
  // locked folder or one without write permission refuses it.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat st {};
  while (::stat(folder.c_str(), &st) != 0 && errno == ENOENT && folder != "/" && folder != ".") {
    folder = std::filesystem::path(folder).parent_path().string();
    if (folder.empty()) folder = ".";
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return fail(errnoError("write", folder, errno));
  // A file's own write permission does not matter to a rename, but its
  // immutable and append-only flags do. A file system without such flags
  // answers the question with an error, which means no flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ok();
  int flags = 0;
  const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  if (known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0)
    return fail(errnoError("replace", path, EPERM));
  return ok();
}

bool lacksSpace(const Error& error) {
  if (error.is(errNoSpace)) return true;
  const std::string& text = error.message();
  for (int err : {ENOSPC, EDQUOT})
    if (text.find(std::strerror(err)) != std::string::npos) return true;
  return false;
}

std::size_t removeStaleTemps(const std::string& folder) {
  std::size_t removed = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const std::string_view prefix(kTempPrefix);
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    // Only names this writer makes: the prefix and decimal digits.
    if (name.substr(prefix.size()).find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    std::string full = (folder == "/" ? std::string() : folder) + "/" + std::string(name);
    std::lock_guard lock(gBusyMu);
    if (busyTemps().contains(std::string(name))) continue;
    struct stat st {};
    // A folder of that name is not ours to take; a link is removed, never followed.
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(full.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

bool isEngineFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(folder, ec);
  if (ec) p = folder;
  for (const auto& part : p.lexically_normal()) {
    if (part == ".quorvantix" || part == "quorvantix-client") return true;
  }
  return false;
}

Status writePrivateFile(const std::string& path, std::string_view bytes, WriteFlush flush) {
  QV_TRY(writeFileAtomic(path, bytes, 0600, flush));
  const std::filesystem::path target(path);
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  if (isEngineFolder(folder)) ::chmod(folder.c_str(), 0700);
  return ok();
}

int openRegularFile(const std::string& path, Links links) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

Result<std::optional<std::string>> readFile(const std::string& path, Links links,
                                            std::uint64_t limit) {
  int fd = openRegularFile(path, links);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errnoText(errno == EISDIR || errno == EINVAL ? "read" : "open", path, errno));
  }
  auto tooLarge = [&] {
    ::close(fd);
    return fail(
        Error("read " + path + ": larger than " + std::to_string(limit) + " bytes", &errTooLarge)
            .withDetail(std::make_shared<FileTooLarge>(path, limit)));
  };
  // The size is known before any byte is held: a file too large is refused
  // at once, however large (a sparse file costs nothing to make huge).
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit) return tooLarge();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errnoText("read", path, err));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (out.size() + static_cast<std::size_t>(n) > limit) return tooLarge();
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::optional<std::string> readFileText(const std::string& path, std::uint64_t limit) {
  auto read = readFile(path, Links::kFollow, limit);
  if (!read) return std::nullopt;
  return std::move(*read);
}

int openPrivateAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    err = EINVAL;
  else if (st.st_uid != ::geteuid())
    err = EPERM;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

Status appendPrivateFile(const std::string& path, std::string_view bytes) {
  int fd = openPrivateAppend(path);
  if (fd < 0) return fail(errnoError("open", path, errno));
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return fail(errnoError("write", path, err));
  if (static_cast<std::size_t>(n) != bytes.size()) return fail("write " + path + ": short write");
  return ok();
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return fail(errnoText("rename", to, err));
  // A file system without the flag: the check and the rename are then two
  // steps, the closest there is.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return fail(errnoText("rename", to, EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errnoText("rename", to, errno));
  return ok();
}

bool removeTree(const std::string& path) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_symlink(ec) && it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path, ec);
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> makeTempFolder(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail(errnoText("mkdtemp", pattern, errno));
  return pattern;
}

FolderGuard::~FolderGuard() {
  if (!path.empty()) (void)removeTree(path);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace qv
