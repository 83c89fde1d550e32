// What the connection-flow, catalog and protocol tests share: an engine
// state against an in-process fake relay in a temporary home.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "installer/desktop_gateway.h"
#include "runtime/app/app.h"
#include "runtime/app/desktop_env.h"
#include "runtime/connection/claude_json.h"
#include "runtime/platform/machine.h"
#include "runtime/platform/platform.h"
#include "testing/engine_harness.h"
#include "testing/fake_relay.h"
#include "testing/test_files.h"

namespace qv::runtime::flowtest {

namespace fs = std::filesystem;

using ::qv::testing::readFile;
using ::qv::testing::ScopedEnv;
using ::qv::testing::writeFile;

// Every file under a folder with its bytes and mode.
inline auto tree(const std::string& root) { return ::qv::testing::fileTree(root); }

// An engine state against an in-process fake relay in a temporary home, with
// the real writers, the real restore sequence and the real HTTP client; only
// the tool lookups and the agents' process state are the test's.
class RelayHomeTest : public ::testing::Test {
 protected:
  RelayHomeTest()
      : relayHome_("RELAY_HOME", home_.path().c_str()),
        userHome_("HOME", userHome.path().c_str()),
        xdg_("XDG_CONFIG_HOME", nullptr),
        shell_("SHELL", "/bin/zsh") {}

  void SetUp() override {
    ASSERT_TRUE(relay_.start());
    auto machine = std::make_shared<const Machine>(readMachine());
    auto platform = std::make_shared<const Platform>(machine);
    Env env;
    env.GOOS = "linux";
    env.OSLabel = "Linux";
    env.Origin = env.Web = relay_.origin();
    env.HTTP = newCurlHttpClient({.redirectOrigin = relay_.origin()});
    env.Write = [platform, origin = relay_.origin()](core::Agent agent, const std::string& o,
                                                     const std::string& key) {
      return guardedWrite(
          [platform](core::Agent a, const std::string& w, const std::string& k) {
            return platform->engineWrite(a, w, k);
          },
          origin, agent, o, key);
    };
    setCatalogWriters(
        env, platform->paths(),
        std::make_shared<installer::DesktopGateway>(machine->home, installer::builtMacPrograms()));
    env.WriteStamp = [platform](core::Agent agent, const std::string& how) {
      return platform->engineStamp(agent, how);
    };
    env.Configured = [platform](core::Agent agent, const std::string& origin) {
      return platform->configuredSecret(agent, origin);
    };
    env.Restore = [platform](bool force) {
      RestoreSteps steps;
      steps.engineRestore = [platform](bool f) { return platform->engineRestore(f); };
      steps.restoreClaudeOnboarding = [platform] {
        return restoreClaudeOnboarding(platform->paths());
      };
      steps.restoreClaudeLogins = [platform] { return restoreClaudeLogins(*platform); };
      return restoreSequence(steps, force);
    };
    env.EditedFiles = [platform] { return platform->editedFiles(); };
    env.FindCLI = [this](core::Agent agentEnum) {
      const std::string agent(core::agentId(agentEnum));
      return cli_[agent];
    };
    env.OfficialLogin = [this](core::Agent agentEnum) {
      const std::string agent(core::agentId(agentEnum));
      return official_[agent];
    };
    env.Running = [this](core::Agent agentEnum) {
      const std::string agent(core::agentId(agentEnum));
      return running_[agent];
    };
    app_ = newApp(std::move(env), std::move(machine));
  }

  std::string home() const { return home_.path(); }
  View view() { return app_->view(); }
  int requestsTo(const std::string& path) { return int(relay_.requestsTo(path).size()); }

  qv::testing::TempDir home_;
  qv::testing::TempDir userHome;  // where the client credential lives
  ScopedEnv relayHome_, userHome_, xdg_, shell_;
  qv::testing::FakeRelay relay_;
  std::map<std::string, bool> cli_{{"claude", true}, {"codex", true}};
  std::map<std::string, bool> official_, running_;
  std::shared_ptr<App> app_;
};

}  // namespace qv::runtime::flowtest
