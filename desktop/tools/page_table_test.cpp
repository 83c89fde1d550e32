// The table the build embedded, checked against the built page it came from.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "page_assets.h"

namespace qv::desktop {
namespace {
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PageTable, ServesEveryBuiltFileByteForByteAndNothingElse) {
  std::set<std::string> built, embedded;
  std::size_t original = 0, packed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(QV_PAGE_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::string path = "/" + entry.path().lexically_relative(QV_PAGE_DIR).string();
    built.insert(path);
    auto response = servePage(kPageTable, path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_TRUE(response.body == readFile(entry.path())) << path << " differs from the built file";
  }
  for (std::size_t i = 0; i < kPageTable.count; ++i) {
    embedded.insert(kPageTable.files[i].path);
    original += kPageTable.files[i].originalSize;
    packed += kPageTable.files[i].size;
  }
  EXPECT_EQ(embedded, built);
  EXPECT_LT(packed, original);
  EXPECT_EQ(servePage(kPageTable, "/").body, servePage(kPageTable, "/index.html").body);

  for (const char* path : {"/nothing.js", "/index.htm", "/INDEX.HTML", "/index.html/", "index.html",
                           "/assets/../index.html", "/assets", "/assets/", "//index.html"}) {
    EXPECT_EQ(findPageFile(kPageTable, path), nullptr) << path;
    EXPECT_EQ(servePage(kPageTable, path).status, 404) << path;
  }
}

// The one script hash is the security policy's form of the start script's
// SHA-256, and the page's HTML carries no inline script of its own.
TEST(PageTable, ScriptHashMatchesTheStartScript) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  std::string_view script = kStartScript;
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  EXPECT_EQ(std::string(kPageScriptHash),
            "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
  EXPECT_EQ(std::string_view(kPageScriptHash).size(), 53u);
  const PageAsset* index = findPageFile(kPageTable, "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->scriptHashCount, 0u);
}

TEST(PageTable, WindowIconIsTheSmallIconsPixels) {
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(QV_WINDOW_ICON, &error);
  ASSERT_NE(icon, nullptr) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(icon), kWindowIconSize);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  for (int y = 0; y < kWindowIconSize; ++y)
    EXPECT_EQ(0, std::memcmp(pixels + y * stride, kWindowIconRgba + y * kWindowIconSize * 4,
                             kWindowIconSize * 4))
        << "row " << y;
  EXPECT_EQ(sizeof kWindowIconRgba, 4096u);
  g_object_unref(icon);
}

}  // namespace
}  // namespace qv::desktop
