// The shell's own command line, answered before any window or bus exists:
// links to hand to the window, --help, --version, and nothing else.
#pragma once

#include <string>
#include <vector>

namespace qv::desktop {

// Every argument the shell takes, in one text: printed for --help on
// standard output, and on standard error after a refused option.
extern const char kShellUsage[];

struct ShellCommandLine {
  enum class Kind { run, help, version, refuse };
  Kind kind = Kind::run;
  // What to print: the usage or the version on standard output, or why the
  // list is refused followed by the usage on standard error.
  std::string text;
};

// Reads the program's arguments, the program path first. Anything that
// begins with "-" is an option: --help and --version answer when they come
// alone, every other option refuses the whole list, so no link of it is
// handed on. Other arguments are left to the deep-link handling, which acts
// on the links among them and ignores the rest.
ShellCommandLine read_shell_command_line(const std::vector<std::string>& argv);

}  // namespace qv::desktop
