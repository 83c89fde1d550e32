// The installer's view of the machine, answered by the platform layer.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/launch.h"
#include "runtime/login_path.h"
#include "runtime/platform.h"

namespace qv::runtime {
namespace {

class EnginePlatform final : public installer::Platform {
 public:
  std::string homeDir() const override { return runtime::homeDir(); }
  std::string path() const override { return enginePath(); }
  std::vector<std::string> cliDirs() const override { return runtime::cliDirs(); }
  std::vector<std::string> cmdEnv(const std::vector<std::string>& extra) const override {
    return runtime::cmdEnv(extra);
  }
  Status launch(const std::string& agent, const std::string& key) const override {
    return runtime::launch(agent, key);
  }
  Status ensurePersistentToolPath() const override { return runtime::ensurePersistentToolPath(); }
  Result<std::string> programFile() const override {
    // The kernel's own link names the program even when it was started by a
    // relative name or through a link.
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    return std::string(buf, static_cast<std::size_t>(n));
  }
};

}  // namespace

std::shared_ptr<const installer::Platform> installerPlatform() {
  static const auto platform = std::make_shared<const EnginePlatform>();
  return platform;
}

}  // namespace qv::runtime
