#include "page_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>

namespace qv::desktop {
namespace {

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table built the way the generator builds the real one.
struct Table {
  std::vector<std::string> paths, bodies, streams;
  std::vector<PageAsset> files;
  PageHash hash;
  PageTable table{};

  explicit Table(std::vector<std::pair<std::string, std::string>> entries) {
    for (auto& [path, body] : entries) {
      paths.push_back(path);
      bodies.push_back(body);
      streams.push_back(brotli(body));
    }
    for (std::size_t i = 0; i < paths.size(); ++i)
      files.push_back(
          {paths[i].c_str(), streams[i].data(), streams[i].size(), bodies[i].size(), nullptr, 0});
    hash = *choosePageHash(paths);
    table = {files.data(), files.size(), hash.seed, hash.slots.data(), hash.slots.size()};
  }
};

TEST(PageAssetsTest, ServesOnlyTableFilesDecompressed) {
  const std::string html = "<!doctype html><title>Quorvantix</title>" + std::string(2000, ' ');
  Table t({{"/index.html", html},
           {"/assets/index-abc.js", "export {}"},
           {"/brand.svg", "<svg/>"},
           {"/empty.txt", ""}});
  struct Case {
    const char* path;
    int status;
    std::string_view type;
    std::string body;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", html},
      {"", 200, "text/html; charset=utf-8", html},
      {"/index.html", 200, "text/html; charset=utf-8", html},
      {"/assets/index-abc.js", 200, "text/javascript; charset=utf-8", "export {}"},
      {"/brand.svg", 200, "image/svg+xml", "<svg/>"},
      {"/empty.txt", 200, "text/plain; charset=utf-8", ""},
      {"/assets/../index.html", 404, "", ""},
      {"/assets/index-abc.js/", 404, "", ""},
      {"/INDEX.HTML", 404, "", ""},
      {"/etc/passwd", 404, "", ""},
      {"/assets", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto r = servePage(t.table, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.contentType, c.type) << c.path;
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  // Paths that land on an occupied slot still find nothing: the record's
  // own path decides.
  std::mt19937 random(7);
  int landed = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string path = "/x" + std::to_string(random());
    if (t.hash.slots[pagePathHash(t.hash.seed, path) & (t.hash.slots.size() - 1)] != 0) ++landed;
    EXPECT_EQ(findPageFile(t.table, path), nullptr) << path;
  }
  EXPECT_GT(landed, 0);

  // A stream that does not decode to the recorded length is an error, not
  // a short file.
  t.files[0].originalSize += 1;
  EXPECT_EQ(servePage(t.table, "/index.html").status, 500);
  EXPECT_EQ(pageContentType("/figtree.woff2"), "font/woff2");
  EXPECT_EQ(pageContentType("/x.bin"), "application/octet-stream");
}

TEST(PageAssetsTest, PerfectHashGivesEveryPathASlotOfItsOwn) {
  for (std::size_t n : {1u, 13u, 100u, 255u}) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < n; ++i)
      paths.push_back("/assets/file-" + std::to_string(i) + ".js");
    auto hash = choosePageHash(paths);
    ASSERT_TRUE(hash.has_value()) << n;
    std::vector<int> seen(hash->slots.size(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t slot = pagePathHash(hash->seed, paths[i]) & (hash->slots.size() - 1);
      EXPECT_EQ(hash->slots[slot], i + 1) << n << " " << paths[i];
      EXPECT_EQ(++seen[slot], 1);
    }
  }
  EXPECT_FALSE(choosePageHash({"/a", "/a"}).has_value());
  EXPECT_FALSE(choosePageHash(std::vector<std::string>(256, "/a")).has_value());
}

}  // namespace
}  // namespace qv::desktop
