// Machine facts: what the engine learns from its environment about the
// machine and the user it runs for. The entry point reads them once with
// readMachine and hands the value to the platform layer (Platform) and to
// App; nothing else reads the environment, and tests hand in a value of
// their own instead of changing the process environment.
#pragma once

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
  // CODEX_HOME and CLAUDE_CONFIG_DIR as they are; empty when unset. Where
  // one is missing, the platform layer asks the login shell (login_shell.h).
  std::string codexHome;
  std::string claudeConfigDir;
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
  // The test hook of a development build: its variable
  // (build::kTestNoOpenEnv, QUORVANTIX_NO_OPEN) is exactly "1", so targets
  // are only logged and never opened. Always false in a build without a
  // test origin.
  bool noOpen = false;

  // The engine's own tool folder, <home>/.quorvantix/tools (the home without
  // trailing slashes); empty when there is no home, so no relative folder
  // ever lands on a search path.
  std::string toolFolder() const;

  // <configuration folder>/quorvantix-client: xdgConfigHome (when absolute)
  // or <user home>/.config, the user home being userHome or, when that is
  // empty, the one the password database names. Empty when there is no home
  // at all: the engine then stores no record there rather than fall back to
  // a shared folder.
  std::string clientConfigDir() const;
};

// Reads the facts from the process environment. The entry point calls it
// once; tests that set the environment may call it to hand that on.
Machine readMachine();

}  // namespace qv::runtime
