#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"

namespace qv {
namespace {

std::string errnoText(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path target(path);
  std::string folder = target.parent_path().string();
  if (folder.empty()) folder = ".";
  std::string base = target.filename().string();
  if (base.empty()) return fail("write " + path + ": not a file name");

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto suffix = randomHex(8);
    if (!suffix) return fail(suffix.error());
    tmp = folder + "/." + base + ".tmp-" + *suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(errnoText("create", tmp, errno));
  }
  if (fd < 0) return fail(errnoText("create", tmp, EEXIST));

  auto abandon = [&](const char* what) -> Status {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errnoText(what, path, err));
  };
  if (::fchmod(fd, mode) != 0) return abandon("chmod");
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("sync");
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return abandon("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename");
  // Make the rename itself durable; a folder that cannot be opened is no
  // reason to report a write that already happened as failed.
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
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

Status writePrivateFile(const std::string& path, std::string_view bytes) {
  QV_TRY(writeFileAtomic(path, bytes, 0600));
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  if (isEngineFolder(folder)) ::chmod(folder.c_str(), 0700);
  return ok();
}

std::optional<std::string> readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t != nullptr && *t != '\0') ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace qv
