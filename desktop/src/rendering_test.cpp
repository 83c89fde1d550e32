#include "rendering.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/engine_harness.h"

namespace qv::desktop {
namespace {

TEST(Rendering, FindsAGpuOnlyWhereADeviceNodeIs) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;  // files in the folder; "-" for no folder
    bool gpu;
  };
  const Case cases[] = {
      {"no folder", {"-"}, false},
      {"empty folder", {}, false},
      {"render node", {"renderD128"}, true},
      {"card node only", {"card0"}, true},
      {"both, among the udev links", {"by-path", "card1", "renderD129"}, true},
      {"only names that are no device", {"by-path", "README", "xrenderD"}, false},
  };
  for (const auto& c : cases) {
    qv::testing::TempDir tmp;
    std::string dri = tmp.path() + "/dri";
    if (c.entries != std::vector<std::string>{"-"}) {
      std::filesystem::create_directory(dri);
      for (const auto& name : c.entries) std::ofstream(dri + "/" + name) << "";
    }
    EXPECT_EQ(has_gpu_device(dri), c.gpu) << c.what;
  }
}

}  // namespace
}  // namespace qv::desktop
