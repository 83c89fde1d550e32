/*
 * Moves downloaded bytes into a file and a SHA-256 through a two-stage pipeline. The caller fills
 * a block; when it is full, the writing thread writes it and passes it to the hashing thread,
 * which returns the emptied buffer for reuse. One mutex guards the queues and the end flags, while
 * the file and digest work runs outside it. DownloadFile owns the descriptor and waits for the
 * pipeline before it closes or replaces the file.
 */
#include "base/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace qv {

namespace {

// Writes all of bytes to fd: 0, or the errno of the failure.
int writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

BackgroundWriter::~BackgroundWriter() { stop(); }

bool BackgroundWriter::add(int fd, std::string_view bytes) {
  if (int err = failed_.load(std::memory_order_relaxed); err != 0) {
    // The write failed on another thread, whose errno this thread cannot see, so the stored value
    // is put into its own.
    errno = err;
    return false;
  }
  // A block carries a single descriptor, so bytes for another one, such as the hash-only -1 of a
  // resumed file, are handed over first.
  if (!filling_.bytes.empty() && filling_.fd != fd) handOver();
  while (!bytes.empty()) {
    filling_.fd = fd;
    if (filling_.bytes.capacity() < kBlock) filling_.bytes.reserve(kBlock);
    // A block already holding 1,000,000 bytes takes 48,576 more, is handed over full, and the rest
    // of the piece starts the next block.
    std::size_t n = std::min(bytes.size(), kBlock - filling_.bytes.size());
    filling_.bytes.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (filling_.bytes.size() == kBlock) handOver();
  }
  return true;
}

int BackgroundWriter::wait() {
  if (!filling_.bytes.empty()) handOver();
  stop();
  return failed_.load();
}

std::string BackgroundWriter::finishHex() {
  (void)wait();
  failed_.store(0);
  return digest_.finishHex();
}

void BackgroundWriter::handOver() {
  std::unique_lock lock(mu_);
  // The threads start with the first block and again after each stop, so both end flags are reset
  // before they can read them.
  if (!writer_.joinable()) {
    done_ = false;
    written_ = false;
    writer_ = std::thread([this] { writeBlocks(); });
    hasher_ = std::thread([this] { hashBlocks(); });
  }
  // A block counts until it is hashed, not just written, so a slow digest holds the caller back
  // too.
  room_.wait(lock, [&] { return queued_ < kMaxQueued; });
  toWrite_.push_back(std::move(filling_));
  ++queued_;
  filling_ = Block{};
  if (!spare_.empty()) {
    filling_.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  toWriteReady_.notify_one();
}

void BackgroundWriter::writeBlocks() {
  std::unique_lock lock(mu_);
  for (;;) {
    toWriteReady_.wait(lock, [&] { return !toWrite_.empty() || done_; });
    // done_ alone does not end the loop: blocks still queued are written first.
    if (toWrite_.empty()) break;
    Block block = std::move(toWrite_.front());
    toWrite_.pop_front();
    lock.unlock();
    // After a failed write the rest is dropped: the file must not get a gap.
    if (block.fd >= 0 && failed_.load() == 0) {
      if (int err = writeWhole(block.fd, block.bytes); err != 0) failed_.store(err);
    }
    lock.lock();
    // Dropped blocks travel on as well; otherwise queued_ would never fall and handOver could wait
    // forever.
    toHash_.push_back(std::move(block));
    toHashReady_.notify_one();
  }
  written_ = true;
  toHashReady_.notify_one();
}

void BackgroundWriter::hashBlocks() {
  std::unique_lock lock(mu_);
  for (;;) {
    toHashReady_.wait(lock, [&] { return !toHash_.empty() || written_; });
    if (toHash_.empty()) return;
    Block block = std::move(toHash_.front());
    toHash_.pop_front();
    lock.unlock();
    digest_.update(block.bytes);
    // Clearing keeps the capacity, so the buffer can be filled again without a new allocation.
    block.bytes.clear();
    lock.lock();
    spare_.push_back(std::move(block.bytes));
    --queued_;
    room_.notify_one();
  }
}

void BackgroundWriter::stop() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  toWriteReady_.notify_all();
  // The writer is joined first because its end sets written_, which lets the hashing thread
  // finish.
  if (writer_.joinable()) writer_.join();
  if (hasher_.joinable()) hasher_.join();
}

DownloadFile::~DownloadFile() {
  // What was given still goes into the file, before the file is closed.
  (void)writer_.wait();
  if (fd_ >= 0) ::close(fd_);
}

Status DownloadFile::open(const std::string& path, bool keep) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Trying exclusive creation first shows whether the file is new, which leave needs to know
  // before it removes anything.
  created_ = fd_ >= 0;
  if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return fail(errnoText("open", path, errno), &errDownloadFile);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errnoText("stat", path, errno), &errDownloadFile);
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file", &errDownloadFile);
  if (!keep) return ok();
  std::vector<char> buf(1 << 16);
  for (;;) {
    // Reading to the end also leaves the file offset there, so later writes append to the kept
    // bytes.
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoText("read", path, errno));
    if (n == 0) break;
    (void)writer_.add(-1, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    size_ += static_cast<std::uint64_t>(n);
  }
  return ok();
}

Status DownloadFile::restart() {
  // Nothing given before may still be on its way to the file replaced here;
  // this also resets the running digest.
  (void)writer_.finishHex();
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
  size_ = 0;
  return ok();
}

bool DownloadFile::write(std::string_view bytes) {
  if (!writer_.add(fd_, bytes)) return false;
  size_ += bytes.size();
  return true;
}

Status DownloadFile::flush() {
  if (int err = writer_.wait(); err != 0) return fail(errnoText("write", path_, err));
  return ok();
}

Status DownloadFile::finish(bool sync) {
  if (Status written = flush(); !written) {
    ::close(fd_);
    fd_ = -1;
    return written;
  }
  if (sync && ::fsync(fd_) != 0) return fail(errnoText("sync", path_, errno));
  int fd = fd_;
  // Cleared before the close, so that even if it fails the destructor does not close the same
  // number again.
  fd_ = -1;
  if (::close(fd) != 0) return fail(errnoText("close", path_, errno));
  return ok();
}

void DownloadFile::remove() {
  (void)writer_.wait();
  // Closing is only possible once the writer has stopped, as the number could be reused while
  // blocks still refer to it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

void DownloadFile::leave() {
  if (created_) {
    remove();
    return;
  }
  (void)writer_.wait();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qv
