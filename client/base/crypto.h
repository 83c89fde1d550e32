// Digests (libsodium for texts in memory, libcrypto for streams and files)
// and the cryptographic random source (the kernel's).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

// Lower-case hexadecimal SHA-256 / SHA-1 of the bytes.
std::string sha256Hex(std::string_view data);
std::string sha1Hex(std::string_view data);

// SHA-256 over bytes that arrive in pieces, such as a download as it is
// written to disk.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The lower-case hexadecimal digest of everything given so far; the object
  // starts over afterwards.
  std::string finishHex();

 private:
  void* ctx_;
};

// Lower-case hexadecimal SHA-256 of a file's bytes.
Result<std::string> sha256FileHex(const std::string& path);

// n bytes from the cryptographic random source, as 2n lower-case hex digits.
Result<std::string> randomHex(std::size_t n);

// Lower-case hexadecimal form of arbitrary bytes.
std::string toHex(std::string_view bytes);

}  // namespace qv
