// Small helpers the writer tests share: a temporary home folder and plain
// file reads and writes that bypass the code under test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_files.h"

namespace qv::core {

// A home folder of the test's own, with paths under it.
class TempHome : public ::qv::testing::TempDir {
 public:
  TempHome() : TempDir("qv-core") {}

  const std::string& root() const { return TempDir::path(); }
  std::string path(const std::string& rel) const { return root() + "/" + rel; }
};

inline void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Marks a file or folder immutable (as chattr +i does) while the object
// lives. Not every file system or user may: locked() is then false and
// reason() says why.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::string path) : path_(std::move(path)) { locked_ = setFlag(true); }
  ~ImmutableFile() {
    if (locked_) setFlag(false);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  bool locked() const { return locked_; }
  const std::string& reason() const { return reason_; }

 private:
  bool setFlag(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      reason_ = "open " + path_ + ": " + std::strerror(errno);
      return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!done)
      reason_ = std::string("the immutable flag cannot be set here: ") + std::strerror(errno);
    ::close(fd);
    return done;
  }

  std::string path_;
  bool locked_ = false;
  std::string reason_;
};

}  // namespace qv::core
