// quorvantix-engine: serves the desktop protocol on standard input and
// output, or runs one of its two stand-alone jobs (uninstall restore, offline
// bundle preparation), chosen by the exact argument list; it answers --help
// and --version and refuses every other list.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_config.h"
#include "base/process.h"
#include "base/test_settings.h"
#include "installer/tool_offline_build.h"
#include "runtime/app/app.h"
#include "runtime/app/desktop_env.h"
#include "runtime/platform/machine.h"
#include "runtime/platform/platform.h"
#include "runtime/protocol/desktop_server.h"
#include "runtime/service/settings.h"

namespace {

// Every argument list the engine takes, in one text: printed for --help on
// standard output, and on standard error when an argument list is refused.
constexpr char kUsage[] =
    "用法：quorvantix-engine [--restore-on-uninstall | --prepare-offline <目录>]\n"
    "\n"
    "不带参数时，在标准输入和标准输出上以 JSON 行提供桌面协议（Quorvantix 窗口这样启动它）。\n"
    "\n"
    "  --restore-on-uninstall    卸载时使用：把 Quorvantix 改过的配置文件全部恢复原样\n"
    "  --prepare-offline <目录>  在新建的 <目录> 中准备离线安装包，进度和错误写到标准错误\n"
    "  --help                    显示本说明\n"
    "  --version                 显示版本号\n";

// What an argument list asks for.
enum class Mode { serve, help, version, restore, prepareOffline, refuse };

struct CommandLine {
  Mode mode = Mode::serve;
  std::string operand;  // the folder of --prepare-offline
  std::string problem;  // why a list is refused
};

CommandLine chosen(Mode mode, std::string operand = {}) {
  CommandLine command;
  command.mode = mode;
  command.operand = std::move(operand);
  return command;
}

CommandLine refused(std::string problem) {
  CommandLine command;
  command.mode = Mode::refuse;
  command.problem = std::move(problem);
  return command;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  const std::string& first = args[0];
  auto alone = [&](Mode mode) {
    return args.size() == 1 ? chosen(mode) : refused(first + " 不接受其他参数");
  };
  if (first == "--help") return alone(Mode::help);
  if (first == "--version") return alone(Mode::version);
  if (first == "--restore-on-uninstall") return alone(Mode::restore);
  if (first == "--prepare-offline") {
    if (args.size() == 2) return chosen(Mode::prepareOffline, args[1]);
    return refused("--prepare-offline 后面要有且只有一个目录");
  }
  return refused("无法识别的参数：" + first);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // Nothing useful can be done when the stream is gone.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeStderrLine(std::string_view text) { writeAll(STDERR_FILENO, std::string(text) + "\n"); }

int prepareOffline(const std::string& dir, std::shared_ptr<const qv::runtime::Machine> machine) {
  auto progress = [](const std::string& text) { writeStderrLine(text); };
  auto platform = std::make_shared<const qv::runtime::Platform>(std::move(machine));
  qv::Status result = qv::installer::PrepareOffline(
      std::stop_token{}, dir, progress, {.platform = qv::runtime::installerPlatform(platform)});
  if (!result) {
    writeStderrLine(result.error().message());
    return 1;
  }
  return 0;
}

int restoreOnUninstall(std::shared_ptr<const qv::runtime::Machine> machine) {
  qv::Status result = qv::runtime::RestoreForUninstall(std::move(machine));
  if (result) return 0;
  // A restore that ran says which files it had to leave (everything else
  // was restored).
  writeStderrLine(result.error().message());
  return 1;
}

int serveDesktop(std::shared_ptr<const qv::runtime::Machine> machine) {
  auto env = qv::runtime::DesktopEnv(machine);
  if (!env) return 1;
  auto app = qv::runtime::newApp(std::move(*env), std::move(machine));
  // Before anything is written: what a killed engine left behind goes.
  app->context().platform->removeStaleTempFiles();
  app->setAppVersion(qv::build::kVersion);
  qv::Status served = qv::runtime::ServeDesktop(app, STDIN_FILENO, STDOUT_FILENO);
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine holds relay keys and client credentials from its first
  // request on: a crash must not write them to disk in a core file. A
  // process that cannot make sure of that does not start.
  if (!qv::forbidCoreDumps()) return 1;
  // A peer that closed our output must not kill the engine: writes then fail
  // quietly and serving goes on until the input ends.
  ::signal(SIGPIPE, SIG_IGN);
  // The questions about the command line are answered before anything of
  // the machine is read, and a list that is not understood starts nothing.
  const CommandLine command = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (command.mode) {
    case Mode::help:
      writeAll(STDOUT_FILENO, kUsage);
      return 0;
    case Mode::version:
      writeAll(STDOUT_FILENO, std::string("quorvantix-engine ") + qv::build::kVersion + "\n");
      return 0;
    case Mode::refuse:
      writeAll(STDERR_FILENO, "quorvantix-engine：" + command.problem + "\n\n" + kUsage);
      return 2;
    default:
      break;
  }
  // The machine's facts are read here, once, before any thread starts; the
  // platform layer and App are built on this value.
  const auto machine = std::make_shared<const qv::runtime::Machine>(qv::runtime::readMachine());
  // So is a development build's test origin.
  (void)qv::build::testOrigin();
  if (!qv::runtime::loadEmbeddedSettings()) return 1;

  int status;
  if (command.mode == Mode::prepareOffline) {
    status = prepareOffline(command.operand, machine);
  } else if (command.mode == Mode::restore) {
    status = restoreOnUninstall(machine);
  } else {
    status = serveDesktop(machine);
  }
  // Tasks that are still running (the worker's current action, read tasks)
  // end with the process; nothing of theirs must run during static
  // destruction.
  std::_Exit(status);
}
