#include "page_assets.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

TEST(PageAssetsTest, ServesOnlyTableFiles) {
  static const char html[] = "<!doctype html>";
  static const char js[] = "export {}";
  // Sorted by path, as the generated table is.
  const PageAsset table[] = {
      {"/assets/index-abc.js", js, sizeof js - 1},
      {"/brand.svg", "<svg/>", 6},
      {"/index.html", html, sizeof html - 1},
  };
  struct Case {
    const char* path;
    int status;
    std::string_view type;
    std::string_view body;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", html},
      {"", 200, "text/html; charset=utf-8", html},
      {"/index.html", 200, "text/html; charset=utf-8", html},
      {"/assets/index-abc.js", 200, "text/javascript; charset=utf-8", js},
      {"/brand.svg", 200, "image/svg+xml", "<svg/>"},
      {"/assets/../index.html", 404, "", ""},
      {"/assets/index-abc.js/", 404, "", ""},
      {"/INDEX.HTML", 404, "", ""},
      {"/etc/passwd", 404, "", ""},
      {"/assets", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto r = servePage(table, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.contentType, c.type) << c.path;
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  EXPECT_EQ(pageContentType("/figtree.woff2"), "font/woff2");
  EXPECT_EQ(pageContentType("/OFL-Figtree.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(pageContentType("/x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace qv::desktop
