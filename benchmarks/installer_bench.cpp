// Side-by-side figures for the installer's two heavy jobs, each against the
// reference tool on the same input in the same run:
//   - a 200 MiB file download from the loopback TLS fake through the CONNECT
//     proxy, against curl fetching the same URL through the same proxy;
//   - unpacking a Node.js-sized tar.gz (about 40 MiB, 5,000 entries), against
//     bsdtar -xf of the same file.
// Every round alternates the two, and the best of the rounds counts, so a
// burst of load from elsewhere on the machine hurts both alike.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/process.h"
#include "installer/tool_archive.h"
#include "installer/tool_download.h"
#include "testing/archive_fixtures.h"
#include "testing/tls_fakes.h"

// Records are written with designated initializers that name only what is
// needed; the rest keeps its defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace qv;
using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point since) {
  return std::chrono::duration<double>(clock_type::now() - since).count();
}

std::string payload(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Runs argv, returning false unless it exits with 0.
bool run(const std::vector<std::string>& argv) {
  RunOptions options;
  options.spawn.argv = argv;
  options.timeout = std::chrono::minutes(5);
  auto r = runProcess(options);
  if (!r || !r->success()) {
    std::fprintf(stderr, "%s failed\n", argv.front().c_str());
    return false;
  }
  return true;
}

int downloadBench(int rounds) {
  auto& fakes = qv::testing::downloadFakes();
  constexpr std::size_t kSize = 200u << 20;
  fakes.server->put("/big.bin", payload(kSize, 11), "\"big\"");
  const std::string url = "https://" + std::string(installer::downloadHosts()[1]) + "/big.bin";
  const std::string work = fakes.dir + "/download";
  double ours = 1e9, curl = 1e9;
  for (int i = 0; i < rounds; ++i) {
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    auto client = installer::newDownloadClientWithAllow(
        installer::allowedDownloadURL, {.proxy = ProxyConfig{.httpsProxy = fakes.proxy->url()}});
    installer::ToolDownloader d(client, work + "/cache", installer::allowedDownloadURL, nullptr);
    auto start = clock_type::now();
    auto got = d.file({}, url, "", {});
    double t = seconds(start);
    if (!got || std::filesystem::file_size(*got) != kSize) {
      std::fprintf(stderr, "download failed: %s\n", got ? "wrong size" : got.error().message().c_str());
      return 1;
    }
    ours = std::min(ours, t);

    start = clock_type::now();
    if (!run({"curl", "-sS", "-o", work + "/curl.bin", "--proxy", fakes.proxy->url(), "--cacert",
              fakes.ca.caFile, url}))
      return 1;
    curl = std::min(curl, seconds(start));
  }
  double mib = static_cast<double>(kSize) / 1048576.0;
  std::printf("download 200 MiB via proxy: ours %.0f MiB/s, curl %.0f MiB/s, ratio %.3f (budget >= 0.95)\n",
              mib / ours, mib / curl, curl / ours);
  std::filesystem::remove_all(work);
  return 0;
}

int extractBench(int rounds, const std::string& dir) {
  // About 5,000 entries in a Node.js-like tree: many small text files that
  // compress well and some larger ones that do not.
  std::vector<qv::testing::ArchiveItem> items;
  items.push_back({.path = "node-v0/", .type = AE_IFDIR, .perm = 0755});
  std::size_t raw = 0;
  for (int d = 0; d < 100; ++d) {
    std::string folder = "node-v0/lib/node_modules/pkg" + std::to_string(d) + "/";
    items.push_back({.path = folder, .type = AE_IFDIR, .perm = 0755});
    for (int f = 0; f < 49; ++f) {
      std::string data;
      if (f % 10 == 0) {
        data = payload(80000, static_cast<std::uint32_t>(d * 100 + f));
      } else {
        std::string line = "module.exports = function f" + std::to_string(f) + "() { return " +
                           std::to_string(d * f) + "; };\n";
        while (data.size() < 6000) data += line;
      }
      raw += data.size();
      items.push_back({.path = folder + "file" + std::to_string(f) + ".js", .data = std::move(data)});
    }
  }
  const std::string archive = dir + "/node.tar.gz";
  {
    std::string bytes = qv::testing::buildArchive(ArchiveFormat::kTarGz, items);
    std::ofstream(archive, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  double ours = 1e9, ref = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const std::string a = dir + "/ours", b = dir + "/bsdtar";
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    auto start = clock_type::now();
    auto s = installer::extractToolArchive(archive, a, "tar.gz");
    double t = seconds(start);
    if (!s) {
      std::fprintf(stderr, "extract failed: %s\n", s.error().message().c_str());
      return 1;
    }
    ours = std::min(ours, t);
    start = clock_type::now();
    if (!run({"bsdtar", "-xf", archive, "-C", b})) return 1;
    ref = std::min(ref, seconds(start));
  }
  std::printf("extract tar.gz (%.1f MiB, %zu entries, %.1f MiB unpacked): ours %.3f s, bsdtar %.3f s, ratio %.3f (budget <= 1.1)\n",
              static_cast<double>(std::filesystem::file_size(archive)) / 1048576.0, items.size(),
              static_cast<double>(raw) / 1048576.0, ours, ref, ours / ref);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds < 1) rounds = 1;
  auto& fakes = qv::testing::downloadFakes();
  int rc = downloadBench(rounds);
  std::string dir = fakes.dir + "/extract";
  std::filesystem::create_directories(dir);
  rc |= extractBench(rounds, dir);
  std::filesystem::remove_all(dir);
  return rc;
}
