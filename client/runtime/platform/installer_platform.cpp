// The installer's view of the machine, answered by the platform layer.
#include "base/process.h"
#include "runtime/platform/launch.h"
#include "runtime/platform/login_path.h"
#include "runtime/platform/machine.h"
#include "runtime/platform/platform.h"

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
  Result<std::string> programFile() const override { return runningProgramFile(); }
  ProxyConfig proxy() const override { return currentMachine()->proxy; }
  std::string testCaFile() const override { return currentMachine()->testCaFile; }
};

}  // namespace

std::shared_ptr<const installer::Platform> installerPlatform() {
  static const auto platform = std::make_shared<const EnginePlatform>();
  return platform;
}

}  // namespace qv::runtime
