#include "base/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace qv {

BackgroundDigest::~BackgroundDigest() { stop(); }

void BackgroundDigest::update(std::string_view bytes) {
  while (!bytes.empty()) {
    if (filling_.capacity() < kBlock) filling_.reserve(kBlock);
    std::size_t n = std::min(bytes.size(), kBlock - filling_.size());
    filling_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (filling_.size() == kBlock) handOver();
  }
}

std::string BackgroundDigest::finishHex() {
  if (!filling_.empty()) handOver();
  stop();
  return digest_.finishHex();
}

void BackgroundDigest::handOver() {
  std::unique_lock lock(mu_);
  if (!worker_.joinable()) {
    done_ = false;
    worker_ = std::thread([this] { run(); });
  }
  room_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
  queue_.push_back(std::move(filling_));
  filling_ = std::string();
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  ready_.notify_one();
}

void BackgroundDigest::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return !queue_.empty() || done_; });
    if (queue_.empty()) return;
    std::string block = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    digest_.update(block);
    block.clear();
    lock.lock();
    spare_.push_back(std::move(block));
    room_.notify_one();
  }
}

void BackgroundDigest::stop() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  ready_.notify_all();
  if (worker_.joinable()) worker_.join();
}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status DownloadFile::open(const std::string& path, bool keep) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  created_ = fd_ >= 0;
  if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return fail(errnoText("open", path, errno), &errDownloadFile);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errnoText("stat", path, errno), &errDownloadFile);
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file", &errDownloadFile);
  if (!keep) return ok();
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoText("read", path, errno));
    if (n == 0) break;
    digest_.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    size_ += static_cast<std::uint64_t>(n);
  }
  return ok();
}

Status DownloadFile::restart() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errnoText("stat", path_, errno));
  if (st.st_size > 0) {
    if (::unlink(path_.c_str()) != 0) return fail(errnoText("remove", path_, errno));
    ::close(fd_);
    created_ = true;  // the bytes that were there are gone either way
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(errnoText("open", path_, errno), &errDownloadFile);
  } else if (::lseek(fd_, 0, SEEK_SET) != 0) {
    return fail(errnoText("seek", path_, errno));
  }
  (void)digest_.finishHex();  // only resets the running digest
  size_ = 0;
  return ok();
}

bool DownloadFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    digest_.update(bytes.substr(0, static_cast<std::size_t>(n)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

Status DownloadFile::finish(bool sync) {
  if (sync && ::fsync(fd_) != 0) return fail(errnoText("sync", path_, errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(errnoText("close", path_, errno));
  return ok();
}

void DownloadFile::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

void DownloadFile::leave() {
  if (created_) {
    remove();
    return;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qv
