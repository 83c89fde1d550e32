#include "page_assets.h"

#include <brotli/decode.h>

#include <set>

namespace qv::desktop {

std::optional<PageHash> choosePageHash(const std::vector<std::string>& paths) {
  if (paths.size() > 255 ||
      std::set<std::string>(paths.begin(), paths.end()).size() != paths.size())
    return std::nullopt;
  // Twice as many slots as paths, rounded up to a power of two: a seed
  // without a collision is then found after a few dozen tries.
  std::size_t count = 1;
  while (count < 2 * paths.size()) count <<= 1;
  for (;; count <<= 1) {
    for (std::uint32_t seed = 0; seed < 100000; ++seed) {
      PageHash hash{seed, std::vector<std::uint8_t>(count, 0)};
      bool clash = false;
      for (std::size_t i = 0; i < paths.size() && !clash; ++i) {
        std::uint8_t& slot = hash.slots[pagePathHash(seed, paths[i]) & (count - 1)];
        clash = slot != 0;
        slot = static_cast<std::uint8_t>(i + 1);
      }
      if (!clash) return hash;
    }
  }
}

const PageAsset* findPageFile(const PageTable& table, std::string_view path) {
  if (table.slotCount == 0) return nullptr;
  std::uint8_t slot = table.slots[pagePathHash(table.seed, path) & (table.slotCount - 1)];
  if (slot == 0 || slot > table.count) return nullptr;
  const PageAsset& file = table.files[slot - 1];
  return std::string_view(file.path) == path ? &file : nullptr;
}

std::optional<std::string> decompressPageFile(const PageAsset& file) {
  std::string out(file.originalSize, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(file.size, reinterpret_cast<const std::uint8_t*>(file.data), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.originalSize)
    return std::nullopt;
  return out;
}

std::string_view pageContentType(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const auto& t : kTypes)
    if (path.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

PageResponse servePage(const PageTable& table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const PageAsset* file = findPageFile(table, path);
  if (!file) return {};
  auto body = decompressPageFile(*file);
  if (!body) return {500, "text/plain", {}};
  return {200, pageContentType(path), std::move(*body)};
}

}  // namespace qv::desktop
