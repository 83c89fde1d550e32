// The file a streaming download writes to: opened without losing the bytes a
// resumed download keeps, written piece by piece, with the SHA-256 of every
// byte in it taken while the bytes arrive. The HTTP client's download
// (base/http.h) is its one user.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/result.h"

namespace qv {

// A download's path cannot be opened as a regular file for writing.
inline const Sentinel errDownloadFile{"download file unusable"};

// A SHA-256 taken on a thread of its own, so that hashing a large body
// overlaps with receiving it instead of adding to its time. The bytes are
// gathered into blocks of 1 MiB that are handed over whole and then reused,
// so a long download neither allocates per piece nor wakes the hasher for
// every few kilobytes. At most a few blocks wait; a writer that gets ahead
// of the hashing waits. The thread is joined before the digest is read and
// when the object goes.
class BackgroundDigest {
 public:
  BackgroundDigest() = default;
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  void update(std::string_view bytes);

  // The digest of everything given so far; it starts over afterwards.
  std::string finishHex();

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  static constexpr std::size_t kMaxQueued = 4;

  // Queues the block being filled and takes a spare one in its place.
  void handOver();
  void run();
  void stop();

  // Touched by the worker while it runs and by the caller only after join.
  Sha256 digest_;
  // The caller's own block; never seen by the worker.
  std::string filling_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool done_ = false;
  std::thread worker_;
};

// The file a download writes to, with the digest of every byte in it. Its
// failures to open are of the kind errDownloadFile.
class DownloadFile {
 public:
  DownloadFile() = default;
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Opens (or creates, mode 0600) the file without changing its bytes; with
  // keep, hashes the bytes already there so the digest covers the whole
  // file. A link or anything but a regular file is refused.
  Status open(const std::string& path, bool keep);

  // Empties the file and the digest. A file that holds bytes is replaced by
  // a new empty one instead of being truncated: ext4 takes a truncation to
  // zero for the truncate-and-rewrite idiom and, when the file is closed,
  // writes out everything written since (auto_da_alloc), so the end of a
  // large download would wait for the disk. An empty file is left as it is
  // for the same reason.
  Status restart();

  // Appends bytes; false when the file takes no more.
  bool write(std::string_view bytes);

  // Closes the file, after fsync when sync is set.
  Status finish(bool sync = true);

  // Closes and removes the file.
  void remove();

  // Closes the file untouched, removing it when this call created it.
  void leave();

  std::uint64_t size() const { return size_; }
  std::string digestHex() { return digest_.finishHex(); }

 private:
  std::string path_;
  bool created_ = false;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  BackgroundDigest digest_;
};

}  // namespace qv
