#pragma once

#include <string>

namespace qv {

// The proxy settings of a machine: HTTP_PROXY, HTTPS_PROXY and NO_PROXY,
// each in upper case or, when that is unset or empty, lower case. Empty
// fields mean direct connections.
struct ProxyConfig {
  std::string httpProxy{};
  std::string httpsProxy{};
  std::string noProxy{};
};

// The facts of the machine that base works with. Base never reads the
// environment for them itself: the engine's platform layer reads them once
// at start-up and hands them down, so every part sees the same values.
struct MachineEnv {
  // The folder for temporary files, without trailing slashes.
  std::string tempDir;
  // PATH as it is; empty when unset.
  std::string path;
  // The proxies the environment names for outgoing requests.
  ProxyConfig proxy;
  // The CA file a development build trusts for its test servers: the value
  // of the variable named by the build setting QV_TEST_CA_FILE_ENV, read
  // only when the build has a test origin. Always empty in a release build.
  std::string testCaFile;
};

// The one place that reads MachineEnv from this process's environment
// ($TMPDIR when set and not empty, else /tmp). Only entry points call it:
// the platform layer at start-up, the shell, the stand-in programs and tests.
MachineEnv processMachineEnv();

}  // namespace qv
