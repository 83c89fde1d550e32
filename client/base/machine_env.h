#pragma once

#include <string>

namespace qv {

// The facts of the machine that base works with. Base never reads the
// environment for them itself: the engine's platform layer reads them once
// at start-up and hands them down, so every part sees the same values.
struct MachineEnv {
  // The folder for temporary files, without trailing slashes.
  std::string tempDir;
};

// The one place that reads MachineEnv from this process's environment
// ($TMPDIR when set and not empty, else /tmp). Only entry points call it:
// the platform layer at start-up, the shell, the stand-in programs and tests.
MachineEnv processMachineEnv();

}  // namespace qv
