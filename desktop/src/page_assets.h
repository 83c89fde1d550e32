// The built page, compiled into the quorvantix program, and how it is served.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qv::desktop {

// One file of the built page: its absolute path ("/index.html") and bytes.
struct PageAsset {
  const char* path;
  const char* data;
  std::size_t size;
};

// The embedded table, sorted by path. Defined by the source generated from
// frontend/dist; only the quorvantix program links it.
extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;

// What the internal scheme answers for one request.
struct PageResponse {
  int status = 404;
  std::string_view contentType = "text/plain";
  std::string_view body;
};

// The content type of a page file, from its extension.
std::string_view pageContentType(std::string_view path);

// Looks `path` up in `table` (sorted by path). "/" means "/index.html"; any
// other path must match a file exactly, so nothing outside the table is ever
// served.
PageResponse servePage(std::span<const PageAsset> table, std::string_view path);

}  // namespace qv::desktop
