#include "command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_config.h"

namespace qv::desktop {
namespace {

using Kind = ShellCommandLine::Kind;

TEST(ShellCommandLine, AnswersHelpAndVersionAndRefusesOtherOptions) {
  for (const char* named : {"quorvantix://open", "quorvantix://install?ticket=", "agent=<claude|codex>",
                            "--help", "--version"})
    EXPECT_THAT(kShellUsage, ::testing::HasSubstr(named));
  struct Case {
    std::vector<std::string> args;  // after the program path
    Kind kind;
    std::string text;
  };
  const std::string usage = kShellUsage;
  const Case cases[] = {
      {{}, Kind::run, ""},
      {{"quorvantix://open"}, Kind::run, ""},
      // Arguments that are no option are the deep-link handling's to judge.
      {{"QUORVANTIX://open", "notes.txt", "quorvantix:"}, Kind::run, ""},
      {{"--help"}, Kind::help, usage},
      {{"--version"}, Kind::version, std::string("quorvantix ") + build::kVersion + "\n"},
      {{"--flag"}, Kind::refuse, "quorvantix：无法识别的选项：--flag\n\n" + usage},
      // One unknown option refuses the links beside it too.
      {{"quorvantix://open", "-x"}, Kind::refuse, "quorvantix：无法识别的选项：-x\n\n" + usage},
      {{"--help", "quorvantix://open"}, Kind::refuse, "quorvantix：--help 不接受其他参数\n\n" + usage},
      {{"-"}, Kind::refuse, "quorvantix：无法识别的选项：-\n\n" + usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"/opt/q/quorvantix"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ShellCommandLine got = read_shell_command_line(argv);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.kind, c.kind) << label;
    EXPECT_EQ(got.text, c.text) << label;
  }
}

}  // namespace
}  // namespace qv::desktop
