// Digests and the cryptographic random source (libcrypto).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

// Lower-case hexadecimal SHA-256 / SHA-1 of the bytes.
std::string sha256Hex(std::string_view data);
std::string sha1Hex(std::string_view data);

// Lower-case hexadecimal SHA-256 of a file's bytes.
Result<std::string> sha256FileHex(const std::string& path);

// n bytes from the cryptographic random source, as 2n lower-case hex digits.
Result<std::string> randomHex(std::size_t n);

// Lower-case hexadecimal form of arbitrary bytes.
std::string toHex(std::string_view bytes);

}  // namespace qv
