#include "base/crypto.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Texts in memory and streams are hashed by two libraries; both must give
// one digest for the same bytes, whatever their length and however a
// stream is cut into pieces, or a cached file would never match its name.
TEST(Crypto, TextAndStreamDigestsAgree) {
  std::string data;
  for (std::size_t i = 0; i < 300000; ++i) data.push_back(static_cast<char>((i * 131) % 251));
  for (std::size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 1000u, 300000u}) {
    std::string_view bytes(data.data(), n);
    Sha256 stream;
    for (std::size_t at = 0; at < n; at += 997) stream.update(bytes.substr(at, 997));
    EXPECT_EQ(stream.finishHex(), sha256Hex(bytes)) << n;
  }
}

TEST(Crypto, RandomHexIsLowerHexOfTwiceTheLength) {
  auto a = randomHex(16);
  auto b = randomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// The kernel hands out a bounded number of bytes a call, so a long request
// is filled in several: every byte of it must come from the source, none
// left as the zeros it started as.
TEST(Crypto, RandomHexFillsRequestsOfEverySize) {
  for (std::size_t n : {0u, 1u, 255u, 256u, 257u, 1000u}) {
    auto hex = randomHex(n);
    ASSERT_TRUE(hex) << n;
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
    // 16 zero bytes in a row from a random source would be a miracle.
    if (n > 16) {
      EXPECT_EQ(hex->find(std::string(32, '0')), std::string::npos) << n;
    }
  }
}

}  // namespace
}  // namespace qv
