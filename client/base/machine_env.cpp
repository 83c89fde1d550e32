#include "base/machine_env.h"

#include <cstdlib>

namespace qv {

MachineEnv processMachineEnv() {
  MachineEnv env;
  const char* t = std::getenv("TMPDIR");
  env.tempDir = (t != nullptr && *t != '\0') ? t : "/tmp";
  while (env.tempDir.size() > 1 && env.tempDir.back() == '/') env.tempDir.pop_back();
  return env;
}

}  // namespace qv
