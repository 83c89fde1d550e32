#include "installer/tool_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv::installer {
namespace {

namespace fs = std::filesystem;

// The machine as the test lays it out: the tools live in root/bin only.
class TestPlatform final : public Platform {
 public:
  explicit TestPlatform(fs::path root) : root_(std::move(root)) {}
  std::string homeDir() const override { return (root_ / "home").string(); }
  std::string path() const override { return (root_ / "bin").string() + ":/usr/bin:/bin"; }
  std::vector<std::string> cliDirs() const override { return {}; }
  std::vector<std::string> cmdEnv(const std::vector<std::string>& extra) const override {
    std::vector<std::string> env{"PATH=" + path()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  Status launch(const std::string&, const std::string&) const override { return ok(); }

 private:
  fs::path root_;
};

class ToolProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-tool-probe-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override { fs::remove_all(root_); }
  void tool(const std::string& name, const std::string& body) {
    fs::path p = root_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms(0755));
  }
  fs::path root_;
};

TEST_F(ToolProbe, FindsRunnableToolsOnly) {
  tool("claude", "echo '2.1.30 (Claude Code)'");
  tool("codex", "echo 'broken' >&2; exit 3");
  ToolManager m(std::make_shared<TestPlatform>(root_));
  EXPECT_FALSE(m.snapshot()[0].guiInspected);
  EXPECT_TRUE(m.cliReady("claude"));
  EXPECT_FALSE(m.cliReady("codex"));
  auto rows = m.snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].inspected);
  EXPECT_TRUE(rows[0].cliInstalled);
  EXPECT_EQ(rows[0].cliVersion, "2.1.30");
  EXPECT_TRUE(rows[1].inspected);
  EXPECT_FALSE(rows[1].cliInstalled);
  // Having looked, the manager says so for the desktop apps too: none found.
  for (const auto& row : rows) {
    EXPECT_TRUE(row.guiInspected) << row.agent;
    EXPECT_FALSE(row.guiInstalled) << row.agent;
  }

  // The answer is cached until the probe is forgotten.
  fs::remove(root_ / "bin" / "claude");
  EXPECT_TRUE(m.cliReady("claude"));
  m.inspect();
  EXPECT_FALSE(m.cliReady("claude"));
  EXPECT_EQ(m.launchCLI("claude", "").error().message(), "助手启动检查失败");
}

}  // namespace
}  // namespace qv::installer
