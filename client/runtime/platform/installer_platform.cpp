// The installer's view of the machine, answered by the platform layer.
#include <optional>
#include <utility>

#include "base/process.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {
namespace {

class EnginePlatform final : public installer::Platform {
 public:
  explicit EnginePlatform(std::shared_ptr<const runtime::Platform> platform)
      : platform_(std::move(platform)) {}

  std::string homeDir() const override { return platform_->homeDir(); }
  std::string path() const override { return platform_->enginePath(); }
  std::vector<std::string> cliDirs() const override { return platform_->cliDirs(); }
  std::vector<std::string> cmdEnv(const std::vector<std::string>& extra) const override {
    return platform_->cmdEnv(extra);
  }
  Status launch(core::Agent agent, const std::string& key) const override {
    return platform_->launch(agent, key);
  }
  Status ensurePersistentToolPath() const override { return platform_->ensurePersistentToolPath(); }
  Result<std::string> programFile() const override { return runningProgramFile(); }
  ProxyConfig proxy() const override { return platform_->machine().proxy; }
  std::string testCaFile() const override { return platform_->machine().testCaFile; }

 private:
  const std::shared_ptr<const runtime::Platform> platform_;
};

}  // namespace

std::shared_ptr<const installer::Platform> installerPlatform(
    std::shared_ptr<const Platform> platform) {
  return std::make_shared<const EnginePlatform>(std::move(platform));
}

}  // namespace qv::runtime
