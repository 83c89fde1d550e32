// Machine facts: what the engine learns from its environment about the
// machine and the user it runs for. The platform layer reads them once when
// the engine starts; everything else takes them from the value it installed,
// so no logic reads the environment itself and tests hand in a value of
// their own instead of changing the process environment.
#pragma once

#include <memory>
#include <string>

#include "base/machine_env.h"

namespace qv::runtime {

struct Machine {
  // RELAY_HOME when it is not empty (taken as it is), else HOME, else empty.
  std::string home;
  // HOME as the environment has it, even when RELAY_HOME is set: the client
  // configuration folder lies under the user's real home.
  std::string userHome;
  // USERPROFILE, the user's folder as Windows names it; empty elsewhere.
  std::string userProfile;
  // XDG_CONFIG_HOME as it is; only an absolute value is used.
  std::string xdgConfigHome;
  // The engine's own PATH; empty when it has none.
  std::string path;
  // SHELL as it is; empty when unset.
  std::string shell;
  // TERMINAL: the terminal program tried after x-terminal-emulator.
  std::string terminal;
  // The folder for temporary files ($TMPDIR, else /tmp).
  std::string tempFolder;
  // The proxies the environment names (MachineEnv::proxy); every HTTP
  // client of the engine is given them.
  ProxyConfig proxy;
  // The CA file of a development build's test servers
  // (MachineEnv::testCaFile); empty in a release build.
  std::string testCaFile;
  // The test hook: QUORVANTIX_NO_OPEN is exactly "1", so targets are only
  // logged and never opened.
  bool noOpen = false;

  // The engine's own tool folder, <home>/.quorvantix/tools (the home without
  // trailing slashes); empty when there is no home, so no relative folder
  // ever lands on a search path.
  std::string toolFolder() const;
};

// Reads the facts from the process environment. Only the platform layer
// reads the environment; callers take currentMachine() instead.
Machine readMachine();

// Makes the value the one every later currentMachine() returns. The engine's
// start calls it once, before any thread of its own runs.
void installMachine(Machine machine);

// The installed value. Until one is installed each call reads the
// environment afresh, which the tests that still change the process
// environment rely on.
std::shared_ptr<const Machine> currentMachine();

// Installs a value for as long as it lives and puts the former state back
// afterwards; for tests that hand in their own machine.
class ScopedMachine {
 public:
  explicit ScopedMachine(Machine machine);
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

 private:
  std::shared_ptr<const Machine> previous_;
};

}  // namespace qv::runtime
