#include "base/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/shared_library.h"

namespace qv {
namespace {

#define QV_EVP_FUNCTIONS(X, P) \
  X(P, MD_CTX_new)             \
  X(P, MD_CTX_free)            \
  X(P, DigestInit_ex)          \
  X(P, DigestUpdate)           \
  X(P, DigestFinal_ex)         \
  X(P, Digest)                 \
  X(P, sha256)                 \
  X(P, sha1)
QV_LIBRARY_TABLE(Evp, EVP_, QV_EVP_FUNCTIONS);

// libcrypto, opened at the first digest it takes, with its one-time set-up
// (its configuration, providers and the digest's fetch) paid there by a
// digest of nothing. Without it no such digest can be taken at all, as when
// the dynamic loader cannot find a library the program is linked with: the
// program stops with the loader's status.
const Evp& evp() {
  static const Evp loaded = [] {
    auto table = SharedLibrary::load<Evp>(QV_CRYPTO_SONAME);
    if (!table) {
      std::fprintf(stderr, "%s\n", table.error().message().c_str());
      std::_Exit(127);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    table->Digest("", 0, out, &len, table->sha256(), nullptr);
    return *table;
  }();
  return loaded;
}

std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  evp().Digest(data.data(), data.size(), out, &len, md, nullptr);
  return toHex(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0x0f]);
  }
  return hex;
}

// Short texts (a URL, a path, a configuration file) are hashed by
// libsodium, which is ready at once: libcrypto's set-up alone costs more than
// the rest of the engine's start, whose first state line names a file by
// such a digest. Bulk data streams through Sha256 and its SHA instructions.
std::string sha256Hex(std::string_view data) {
  // Safe to call again; it returns 1 once the library is set up already.
  static const int sodium = sodium_init();
  (void)sodium;
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return toHex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

std::string sha1Hex(std::string_view data) { return digestHex(evp().sha1(), data); }

Sha256::Sha256() : ctx_(evp().MD_CTX_new()) {
  evp().DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), evp().sha256(), nullptr);
}

Sha256::~Sha256() { evp().MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty())
    evp().DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::finishHex() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  evp().DigestFinal_ex(ctx, out, &len);
  evp().DigestInit_ex(ctx, evp().sha256(), nullptr);
  return toHex(std::string_view(reinterpret_cast<const char*>(out), len));
}

Result<std::string> sha256FileHex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path);
  Sha256 digest;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0)
      digest.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return fail("cannot read " + path);
  return digest.finishHex();
}

// The kernel's random source, read directly: libcrypto's generator would
// first set itself up (its configuration, a provider and a cipher), which
// costs as much as the rest of the engine's start, for the few bytes of a
// temporary name or an identifier.
Result<std::string> randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  // getentropy hands out at most 256 bytes a call.
  for (std::size_t at = 0; at < n;) {
    const std::size_t chunk = std::min<std::size_t>(n - at, 256);
    if (::getentropy(bytes.data() + at, chunk) != 0) {
      if (errno == EINTR) continue;
      return fail("random source unavailable");
    }
    at += chunk;
  }
  return toHex(bytes);
}

}  // namespace qv
