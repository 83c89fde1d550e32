#include "command_line.h"

#include "base/build_config.h"

namespace qv::desktop {

const char kShellUsage[] =
    "用法：quorvantix [quorvantix://链接 ...]\n"
    "\n"
    "打开 Quorvantix 窗口。窗口已经开着时，把链接交给它，然后退出。\n"
    "\n"
    "  quorvantix://open                                        打开窗口\n"
    "  quorvantix://install?ticket=<票据>&agent=<claude|codex>  用网站给的一次性票据接入 Claude "
    "Code 或 Codex\n"
    "  --help                                                   显示本说明\n"
    "  --version                                                显示版本号\n";

ShellCommandLine read_shell_command_line(const std::vector<std::string>& argv) {
  using Kind = ShellCommandLine::Kind;
  const std::size_t count = argv.empty() ? 0 : argv.size() - 1;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (!arg.starts_with("-")) continue;
    if (arg == "--help" || arg == "--version") {
      if (count == 1) {
        return arg == "--help" ? ShellCommandLine{Kind::help, kShellUsage}
                               : ShellCommandLine{Kind::version, std::string("quorvantix ") +
                                                                     qv::build::kVersion + "\n"};
      }
      return {Kind::refuse, "quorvantix：" + arg + " 不接受其他参数\n\n" + kShellUsage};
    }
    return {Kind::refuse, "quorvantix：无法识别的选项：" + arg + "\n\n" + kShellUsage};
  }
  return {};
}

}  // namespace qv::desktop
