// The built page, compiled into the quorvantix program, and how it is served.
//
// Each page file is stored as a Brotli stream in a table of {path, data}
// records. A perfect hash of the path, with a seed chosen at build time so
// that no two paths share a slot, finds the record; the record's own path is
// then compared, so a path that is not in the table finds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop {

// One file of the built page.
struct PageAsset {
  const char* path;                 // absolute: "/index.html"
  const char* data;                 // the Brotli stream
  std::size_t size;                 // its length
  std::size_t originalSize;         // the file's length
  const char* const* scriptHashes;  // security-policy hashes of an HTML file's inline scripts
  std::size_t scriptHashCount;
};

// The table and its hash: slotCount is a power of two; slots[i] is 0 for an
// empty slot, else the index of the file plus one.
struct PageTable {
  const PageAsset* files;
  std::size_t count;
  std::uint32_t seed;
  const std::uint8_t* slots;
  std::size_t slotCount;
};

// The hash the table is built on: FNV-1a over the path started from the
// seed, then mixed so that its low bits depend on every byte.
constexpr std::uint32_t pagePathHash(std::uint32_t seed, std::string_view path) {
  std::uint32_t h = 2166136261u ^ (seed * 0x9e3779b9u);
  for (unsigned char c : path) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// A seed and slots under which every path has a slot of its own, for at most
// 255 distinct paths; the build uses it to generate the table.
struct PageHash {
  std::uint32_t seed = 0;
  std::vector<std::uint8_t> slots;
};
std::optional<PageHash> choosePageHash(const std::vector<std::string>& paths);

// The record for `path`, or null.
const PageAsset* findPageFile(const PageTable& table, std::string_view path);

// The file's bytes; nullopt when its stream does not decode to its length.
std::optional<std::string> decompressPageFile(const PageAsset& file);

// What the internal scheme answers for one request.
struct PageResponse {
  int status = 404;
  std::string_view contentType = "text/plain";
  std::string body;
};

// The content type of a page file, from its extension.
std::string_view pageContentType(std::string_view path);

// "/" means "/index.html"; any other path must match a file exactly, so
// nothing outside the table is ever served. A file that fails to decode
// answers 500.
PageResponse servePage(const PageTable& table, std::string_view path);

// Generated at build time from frontend/dist and desktop/; only the
// quorvantix program links them.
extern const PageTable kPageTable;
// The script the shell injects into the page before the page's own, and the
// security-policy hash of it ("'sha256-…'"), the one script hash of the page.
extern const char kStartScript[];
extern const char kPageScriptHash[];
// The window's default icon: the 32 x 32 icon as RGBA pixels, row by row.
inline constexpr int kWindowIconSize = 32;
extern const unsigned char kWindowIconRgba[kWindowIconSize * kWindowIconSize * 4];

}  // namespace qv::desktop
