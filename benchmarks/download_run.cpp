// The engine's downloader as a program of its own, so the download benchmark
// times it as a whole process beside curl:
//
//   qv-download-run URL FOLDER PROXY
//
// fetches URL through the HTTPS proxy PROXY into a download cache under
// FOLDER, with the client, the URL rule and the streaming digest the engine
// uses, and prints the size of the file it got.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "installer/tool_download.h"

// Records are written with designated initializers that name only what is
// needed; the rest keeps its defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qv-download-run URL FOLDER PROXY\n");
    return 2;
  }
  using namespace qv;
  auto client = installer::newDownloadClientWithAllow(
      installer::allowedDownloadURL,
      {.proxy = ProxyConfig{.httpsProxy = argv[3]}, .caFile = processMachineEnv().testCaFile});
  installer::ToolDownloader downloader(client, std::string(argv[2]) + "/cache",
                                       installer::allowedDownloadURL,
                                       std::make_shared<installer::DownloadShare>());
  auto got = downloader.file({}, argv[1], "", {});
  if (!got) {
    std::fprintf(stderr, "download failed: %s\n", got.error().message().c_str());
    return 1;
  }
  std::printf("%ju\n", static_cast<std::uintmax_t>(std::filesystem::file_size(*got)));
  return 0;
}
