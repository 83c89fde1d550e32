// quorvantix-engine: serves the desktop protocol on standard input and
// output, or runs one of its two stand-alone jobs (uninstall restore, offline
// bundle preparation), chosen by the exact argument list.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_config.h"
#include "base/test_settings.h"
#include "installer/tool_manager.h"
#include "runtime/app.h"
#include "runtime/desktop.h"
#include "runtime/environment.h"
#include "runtime/errors.h"
#include "runtime/machine.h"
#include "runtime/platform.h"
#include "runtime/settings.h"

namespace {


void writeStderrLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // Nothing useful can be done when standard error is gone.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

int prepareOffline(const std::string& dir) {
  auto progress = [](const std::string& text) { writeStderrLine(text); };
  qv::Status result = qv::installer::PrepareOffline(std::stop_token{}, dir, progress,
                                                        {.platform = qv::runtime::installerPlatform()});
  if (!result) {
    writeStderrLine(result.error().message());
    return 1;
  }
  return 0;
}

int restoreOnUninstall() {
  qv::Status result = qv::runtime::RestoreForUninstall();
  if (result) return 0;
  // A restore that is not in this build says so; a restore that ran says
  // which files it had to leave (everything else was restored).
  if (result.error().is(qv::runtime::errNotBuilt)) {
    writeStderrLine("--restore-on-uninstall is not available in this build");
  } else {
    writeStderrLine(result.error().message());
  }
  return 1;
}

int serveDesktop() {
  auto env = qv::runtime::DesktopEnv();
  if (!env) return 1;
  // Before anything is written: what a killed engine left behind goes.
  qv::runtime::removeStaleTempFiles();
  auto app = qv::runtime::newApp(std::move(*env));
  app->appVersion = qv::build::kVersion;
  qv::Status served = qv::runtime::ServeDesktop(app, STDIN_FILENO, STDOUT_FILENO);
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closed our output must not kill the engine: writes then fail
  // quietly and serving goes on until the input ends.
  ::signal(SIGPIPE, SIG_IGN);
  // The machine's facts are read here, once, before any thread starts;
  // everything later takes them from this value.
  qv::runtime::installMachine(qv::runtime::readMachine());
  // So is a development build's test origin.
  (void)qv::build::testOrigin();
  if (!qv::runtime::loadEmbeddedSettings()) return 1;

  std::vector<std::string> args(argv + 1, argv + argc);
  int status;
  if (args.size() == 2 && args[0] == "--prepare-offline") {
    status = prepareOffline(args[1]);
  } else if (args.size() == 1 && args[0] == "--restore-on-uninstall") {
    status = restoreOnUninstall();
  } else {
    status = serveDesktop();
  }
  // Tasks that are still running (the worker's current action, read tasks)
  // end with the process; nothing of theirs must run during static
  // destruction.
  std::_Exit(status);
}
