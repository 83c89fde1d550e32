#include "runtime/app/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "runtime/app/desktop_env.h"
#include "runtime/platform/machine.h"
#include "runtime/platform/platform.h"
#include "testing/engine_harness.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const Machine> machineOn(const std::string& home) {
  Machine m;
  m.home = home;
  m.userHome = home;
  m.shell = "/bin/sh";
  m.path = "/usr/bin:/bin";
  m.tempFolder = home;
  return std::make_shared<const Machine>(std::move(m));
}

std::shared_ptr<App> engineOn(const std::shared_ptr<const Machine>& machine) {
  auto env = DesktopEnv(machine);
  if (!env) return nullptr;
  return newApp(std::move(*env), machine);
}

// Two engines in one process, each on a machine of its own: the writes, the
// work folder and the published extension lists of one never reach the
// other's home or state.
TEST(TwoMachines, EachEngineKeepsToItsOwnHome) {
  qv::testing::TempDir homeA, homeB;
  auto a = engineOn(machineOn(homeA.path()));
  auto b = engineOn(machineOn(homeB.path()));
  ASSERT_TRUE(a && b);
  // The table and App share one platform layer, so the writes and App's
  // paths are the same home.
  EXPECT_EQ(a->context().platform, a->context().env.platform);
  EXPECT_EQ(a->context().paths.Home, homeA.path());
  EXPECT_EQ(b->context().paths.Home, homeB.path());

  ASSERT_TRUE(a->context().env.Write(core::Agent::Claude, a->context().origin(), "sk-qv-a"));
  ASSERT_TRUE(b->context().env.Write(core::Agent::Codex, b->context().origin(), "sk-qv-b"));
  EXPECT_EQ(a->context().env.Configured(core::Agent::Claude, a->context().origin()),
            std::make_pair(std::string("sk-qv-a"), true));
  EXPECT_EQ(b->context().env.Configured(core::Agent::Codex, b->context().origin()),
            std::make_pair(std::string("sk-qv-b"), true));
  EXPECT_FALSE(a->context().env.Configured(core::Agent::Codex, a->context().origin()).second);
  EXPECT_FALSE(b->context().env.Configured(core::Agent::Claude, b->context().origin()).second);
  EXPECT_TRUE(fs::exists(homeA.path() + "/.claude/settings.json"));
  EXPECT_FALSE(fs::exists(homeB.path() + "/.claude/settings.json"));
  EXPECT_TRUE(fs::exists(homeB.path() + "/.codex/config.toml"));
  EXPECT_FALSE(fs::exists(homeA.path() + "/.codex/config.toml"));

  const std::string project = homeA.path() + "/project";
  fs::create_directories(project);
  ASSERT_TRUE(a->context().platform->workFolders().setWorkDir(project));
  a->partsForTesting().extensionCaches.cachePrompts("claude", {});
  const DesktopState stateA = a->desktopState();
  const DesktopState stateB = b->desktopState();
  EXPECT_EQ(stateA.workDir, project);
  EXPECT_EQ(stateB.workDir, homeB.path() + "/quorvantix-workspace");
  EXPECT_TRUE(stateA.prompts.contains("claude"));
  EXPECT_TRUE(stateB.prompts.empty());
}

}  // namespace
}  // namespace qv::runtime
