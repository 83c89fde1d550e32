#include "base/machine_env.h"

#include <cstdlib>

#include "base/build_config.h"

namespace qv {
namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The upper-case variable when it is set and not empty, else the lower-case
// one, as the usual proxy tools read them.
std::string eitherCase(const char* upper, const char* lower) {
  std::string v = variable(upper);
  return v.empty() ? variable(lower) : v;
}

}  // namespace

MachineEnv processMachineEnv() {
  MachineEnv env;
  env.tempDir = variable("TMPDIR");
  if (env.tempDir.empty()) env.tempDir = "/tmp";
  while (env.tempDir.size() > 1 && env.tempDir.back() == '/') env.tempDir.pop_back();
  env.path = variable("PATH");
  env.proxy =
      ProxyConfig{eitherCase("HTTP_PROXY", "http_proxy"), eitherCase("HTTPS_PROXY", "https_proxy"),
                  eitherCase("NO_PROXY", "no_proxy")};
  // A release build has no test origin and so no CA file of test servers.
  if (build::kTestBuildOrigin[0] != '\0' && build::kTestCaFileEnv[0] != '\0')
    env.testCaFile = variable(build::kTestCaFileEnv);
  return env;
}

}  // namespace qv
