// The file a streaming download writes to: opened without losing the bytes a
// resumed download keeps, written piece by piece, with the SHA-256 of every
// byte in it taken while the bytes arrive. The HTTP client's download
// (base/http.h) is its one user.
#pragma once

#include <atomic>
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

// The bytes of a download on their way into its file: gathered into blocks
// of 1 MiB that one thread of its own writes to the file and a second adds
// to the SHA-256, so the thread that receives them (the socket and the TLS
// decryption) waits for neither the file system nor the digest (its writes
// to the file alone took a third of that thread's time). Blocks are
// handed over whole and then reused, so a long download neither allocates
// per piece nor wakes the threads for every few kilobytes. At most a few
// blocks are on their way; a giver that gets ahead waits. The first write
// that fails is kept with its errno: the bytes after it are dropped, and the
// next add and every wait report it. The threads are joined before the
// digest or the failure is read and when the object goes.
class BackgroundWriter {
 public:
  BackgroundWriter() = default;
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues bytes to be appended to fd, or only hashed when fd is -1, after
  // everything given before. False, with errno set to its errno, once a
  // write has failed.
  bool add(int fd, std::string_view bytes);

  // Waits until every byte given is written and hashed; the errno of the
  // write that failed, or 0.
  int wait();

  // The digest of everything given so far, after wait; the digest and the
  // failure start over afterwards.
  std::string finishHex();

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  static constexpr std::size_t kMaxQueued = 4;

  struct Block {
    int fd = -1;
    std::string bytes;
  };

  // Queues the block being filled and takes a spare one in its place.
  void handOver();
  void writeBlocks();
  void hashBlocks();
  void stop();

  // Touched by the hashing thread while it runs and by the caller only
  // after join.
  Sha256 digest_;
  // The caller's own block and the file it goes to; never seen by the threads.
  Block filling_;
  std::mutex mu_;
  std::condition_variable toWriteReady_, toHashReady_, room_;
  std::deque<Block> toWrite_, toHash_;
  std::vector<std::string> spare_;
  std::size_t queued_ = 0;  // blocks handed over and not yet hashed
  bool done_ = false;
  bool written_ = false;  // the writing thread has ended
  // The errno of the first write that failed; read by add without the lock.
  std::atomic<int> failed_{0};
  std::thread writer_, hasher_;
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

  // Appends bytes, which reach the file on a thread of their own; false,
  // with errno set, once a write has failed (found a few blocks late).
  bool write(std::string_view bytes);

  // Waits until every byte given is in the file; the failure of a write.
  Status flush();

  // Closes the file, after every byte given is in it and after fsync when
  // sync is set.
  Status finish(bool sync = true);

  // Closes and removes the file.
  void remove();

  // Closes the file untouched, removing it when this call created it.
  void leave();

  std::uint64_t size() const { return size_; }
  std::string digestHex() { return writer_.finishHex(); }

 private:
  std::string path_;
  bool created_ = false;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes given, written or on their way
  BackgroundWriter writer_;
};

}  // namespace qv
