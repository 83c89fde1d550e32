#include "page_assets.h"

#include <algorithm>
#include <cstring>

namespace qv::desktop {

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

PageResponse servePage(std::span<const PageAsset> table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const PageAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || std::string_view(it->path) != path) return {};
  return {200, pageContentType(path), std::string_view(it->data, it->size)};
}

}  // namespace qv::desktop
