#include "runtime/connection/flow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "runtime/app/app.h"
#include "runtime/app/app_test_util.h"
#include "runtime/app/desktop_env.h"
#include "runtime/connection/claude_json.h"
#include "runtime/platform/platform.h"
#include "runtime/service/client_auth.h"
#include "runtime/service/service_errors.h"
#include "runtime/service/settings.h"
#include "runtime/state/model_prefs.h"
#include "testing/engine_harness.h"
#include "testing/fake_relay.h"

namespace qv::runtime {
namespace {

using nlohmann::json;
using namespace flowtest;
class FlowTest : public RelayHomeTest {
 protected:
  // The credential was stored behind the engine's back; make it read again.
  void forgetCachedCredential() {
    app_->partsForTesting().connection.forgetCachedClientAuthForTesting();
  }
};

TEST(FlowViews, Texts) {
  View c = connecting(core::Agent::Codex, 2);
  EXPECT_EQ(c.screen, "connecting");
  EXPECT_EQ(c.line, "正在帮你接上 Codex……");
  EXPECT_TRUE(c.busy);
  EXPECT_EQ(c.data, (std::map<std::string, std::string>{{"step", "2"}}));

  View idle = successView(core::Agent::Claude, false);
  EXPECT_EQ(idle.action, "launch-try");
  EXPECT_EQ(idle.button, "复制，打开 Claude Code");
  EXPECT_EQ(idle.second, "再配 Codex");
  EXPECT_EQ(idle.secondAction, "connect");
  EXPECT_EQ(idle.data.at("other"), "codex");
  EXPECT_EQ(idle.data.at("try"), embeddedSettings().tryFirstPrompt);
  View busy = successView(core::Agent::Codex, true);
  EXPECT_EQ(busy.action, "restart");
  EXPECT_EQ(busy.line, "Codex 还开着，要用新的连接得先关掉它。");
  EXPECT_EQ(busy.data, (std::map<std::string, std::string>{{"other", "claude"}}));

  struct Case {
    std::string kind, screen, button, action;
  };
  const Case cases[] = {
      {"cli", "cli-missing", "再试一次", "install-cli"},
      {"reauth", "error", "回网页继续", "open-web"},
      {"expired", "error", "重新接上", "connect"},
      {"network", "error", "再试一次", "retry"},
      {"network-again", "error", "再试一次", "retry"},
      {"conflict", "error", "一键修好", "fix-login"},
      {"other", "error", "再试一次", "retry"},
      {"disk", "error", "再试一次", "retry"},
  };
  for (const auto& c : cases) {
    View v = errorView(c.kind, core::Agent::Codex);
    EXPECT_EQ(v.screen, c.screen) << c.kind;
    EXPECT_EQ(v.button, c.button) << c.kind;
    EXPECT_EQ(v.action, c.action) << c.kind;
    EXPECT_EQ(v.data.at("kind"), c.kind);
    EXPECT_EQ(v.name, "Codex");
  }
  EXPECT_EQ(errorView("conflict", core::Agent::Claude).line,
            "Claude Code 里还登着另一个账号，挡住了我们的连接。");
  EXPECT_EQ(errorView("disk", core::Agent::Claude).line, "系统磁盘空间不足，请释放空间后重试。");
}

TEST_F(FlowTest, ConnectFromAuthOutcomes) {
  // No stored credential: the website must send a new ticket; nothing is asked.
  app_->partsForTesting().flow.connectFromAuth(core::Agent::Claude);
  EXPECT_EQ(view().data.at("kind"), "reauth");
  EXPECT_TRUE(relay_.requests().empty());

  // A credential the service refuses is forgotten.
  ASSERT_TRUE(writeClientAuth(*app_->context().machine, relay_.origin(), "revoked-credential"));
  forgetCachedCredential();
  app_->partsForTesting().flow.connectFromAuth(core::Agent::Claude);
  EXPECT_EQ(view().data.at("kind"), "reauth");
  EXPECT_EQ(loadClientAuth(*app_->context().machine, relay_.origin()), "");

  // The service not answering: network, then network-again, without any
  // report to the website (there is no ticket).
  ASSERT_TRUE(writeClientAuth(*app_->context().machine, relay_.origin(), relay_.clientAuthFor()));
  forgetCachedCredential();
  qv::testing::Script down;
  down.status = 503;
  relay_.script("POST", "/api/install/client/token", down);
  app_->partsForTesting().flow.connectFromAuth(core::Agent::Codex);
  EXPECT_EQ(view().data.at("kind"), "network");
  app_->partsForTesting().flow.connectFromAuth(core::Agent::Codex);
  EXPECT_EQ(view().data.at("kind"), "network-again");
  EXPECT_EQ(app_->partsForTesting().connection.last().reason, kClaimFailed);
  EXPECT_EQ(app_->partsForTesting().connection.last().check, "连不上");
  EXPECT_TRUE(relay_.progress().empty());
  EXPECT_EQ(loadClientAuth(*app_->context().machine, relay_.origin()), relay_.clientAuthFor());

  // A ticket obtained with the credential resets the count.
  relay_.clearScripts();
  qv::testing::Script claimDown;
  claimDown.status = 502;
  relay_.script("POST", "/api/install/claim", claimDown);
  app_->partsForTesting().flow.connectFromAuth(core::Agent::Codex);
  EXPECT_EQ(view().data.at("kind"), "network");
}

TEST_F(FlowTest, TicketOutcomes) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string screen, kind, action;
    std::string failureCode;  // reported as failed to the website; empty: none
    bool written;             // the connection is in the agent's files afterwards
    std::string line;         // a text the view's line holds; empty: not checked
  };
  bool diskFull = false;
  bool locked = false;
  auto write = app_->partsForTesting().env.Write;
  app_->partsForTesting().env.Write = [&](core::Agent agent, const std::string& origin,
                                          const std::string& key) -> Status {
    if (diskFull)
      return fail("write " + home() + "/.claude/settings.json: No space left on device",
                  &errNoSpace);
    if (locked) return std::unexpected(core::fileLocked(home(), home() + "/.claude/settings.json"));
    return write(agent, origin, key);
  };
  const Case cases[] = {
      {"claim refused as used",
       [&] {
         qv::testing::Script gone;
         gone.status = 410;
         relay_.script("POST", "/api/install/claim", gone);
       },
       "error", "expired", "connect", kClaimFailed, false},
      // Failures after the claim are reported to the website too, so its
      // progress does not stay at "running".
      {"tool missing and no installer", [&] { cli_["claude"] = false; }, "cli-missing", "",
       "install-suite", kCLIInstallFailed, false},
      {"key refused by the model list",
       [&] {
         qv::testing::Script refused;
         refused.status = 401;
         relay_.script("GET", "/v1/models", refused);
       },
       "error", "expired", "connect", kConnectionTestFailed, true},
      {"official login present", [&] { official_["claude"] = true; }, "error", "conflict",
       "fix-login", "", true},
      {"success while running", [&] { running_["claude"] = true; }, "success", "", "restart", "",
       true},
      {"success", [] {}, "success", "", "launch-try", "", true},
      // A write that fails for lack of space says so, instead of the
      // generic words.
      {"full disk", [&] { diskFull = true; }, "error", "disk", "retry", kConfigWriteFailed, false},
      // Trying again cannot help a locked file: the user reads which one.
      {"locked settings.json", [&] { locked = true; }, "error", "locked", "retry",
       kConfigWriteFailed, false, "没法写入 ~/.claude/settings.json："},
      // Last: the user's unreadable file stays for good.
      {"settings.json that does not parse",
       [&] { writeFile(home() + "/.claude/settings.json", "{broken"); }, "error", "other", "retry",
       kConfigWriteFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.clearScripts();
    diskFull = false;
    locked = false;
    cli_["claude"] = true;
    official_.clear();
    running_.clear();
    ASSERT_TRUE(app_->partsForTesting().flow.restoreConnections());
    c.setup();
    const std::string ticket = relay_.mintTicket("claude");
    const std::size_t reportsBefore = relay_.progress().size();

    app_->partsForTesting().flow.connect(core::Agent::Claude, ticket);

    View v = view();
    EXPECT_EQ(v.screen, c.screen);
    if (!c.kind.empty()) {
      EXPECT_EQ(v.data.at("kind"), c.kind);
    }
    EXPECT_EQ(v.action, c.action);
    if (!c.line.empty()) {
      EXPECT_NE(v.line.find(c.line), std::string::npos) << v.line;
    }
    auto reports = relay_.progress();
    reports.erase(reports.begin(), reports.begin() + long(reportsBefore));
    for (const auto& r : reports) EXPECT_EQ(r.ticket, ticket);
    if (!c.failureCode.empty()) {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().status, "failed");
      EXPECT_EQ(reports.back().beat, -1);
      EXPECT_EQ(reports.back().error, c.failureCode);
      // The install failure has its own screen and leaves the last check alone.
      if (c.screen == "error") {
        EXPECT_EQ(app_->partsForTesting().connection.last().reason, c.failureCode);
      }
    } else if (c.written) {
      // Beats 1 to 5, the last one done, even when an official login then
      // stands in the way.
      ASSERT_EQ(reports.size(), 5u);
      for (int i = 0; i < 5; ++i) EXPECT_EQ(reports[std::size_t(i)].beat, i + 1);
      EXPECT_EQ(reports.back().status, "done");
      EXPECT_EQ(app_->partsForTesting().connection.last().check, "能用了");
      EXPECT_EQ(app_->partsForTesting().connection.last().reason, "");
    } else {
      EXPECT_TRUE(reports.empty() || reports.back().status != "failed");
    }
    auto [key, found] =
        app_->context().platform->configuredSecret(core::Agent::Claude, relay_.origin());
    EXPECT_EQ(found, c.written);
    if (c.written) {
      EXPECT_EQ(key, relay_.keyFor("claude"));
    }
    if (v.screen == "success" && c.action == "launch-try") {
      EXPECT_EQ(v.data.at("try"), embeddedSettings().tryFirstPrompt);
    }
  }
}

// A connection that ends on the conflict screen is written and its key
// accepted: the catalog's models are applied there as after a success, and
// the screen stays for the user to fix the login.
TEST_F(FlowTest, ConflictScreenStillGetsTheCatalog) {
  official_["claude"] = true;
  app_->partsForTesting().flow.connect(core::Agent::Claude, relay_.mintTicket("claude"));
  ASSERT_EQ(view().data.at("kind"), "conflict");
  app_->partsForTesting().flow.finishDesktopConnection(core::Agent::Claude);
  EXPECT_EQ(view().data.at("kind"), "conflict");
  EXPECT_EQ(view().action, "fix-login");
  const json settings = json::parse(readFile(home() + "/.claude/settings.json"));
  EXPECT_EQ(settings["env"]["ANTHROPIC_MODEL"], "claude-sonnet-4-5");
  EXPECT_EQ(settings["env"]["ANTHROPIC_DEFAULT_OPUS_MODEL"], "claude-opus-4-1");
}

TEST_F(FlowTest, BothAgentsConnectedThenRestoredToTheFirstBytes) {
  writeFile(home() + "/.zshrc", "export EDITOR=vim\n");
  writeFile(home() + "/.claude/settings.json",
            "{\"theme\": \"dark\", \"apiKeyHelper\": \"echo sk-ant-mine\", \"n\": 1.50}\n");
  writeFile(home() + "/.codex/config.toml", "# mine\nmodel = \"gpt-5.6-mini\"\n");
  // A Console login of Claude Code's own, in the layout the engine writes the
  // state file in, so that its bytes can come back exactly.
  writeFile(
      core::Paths{home()}.ClaudeState(),
      "{\n  \"hasCompletedOnboarding\": false,\n  \"primaryApiKey\": \"sk-ant-console\"\n}\n");
  ::chmod(core::Paths{home()}.ClaudeState().c_str(), 0600);
  const auto before = tree(home());

  for (core::Agent kind : core::kAllAgents) {
    const std::string agent(core::agentId(kind));
    app_->partsForTesting().flow.connect(kind, relay_.mintTicket(agent));
    ASSERT_EQ(view().screen, "success") << agent << ": " << view().line;
    // The connected notice tells of the key helper set aside.
    app_->partsForTesting().flow.desktopSuccess(kind);
    EXPECT_EQ(view().notice,
              std::string(core::agentName(kind)) + " 已经接上，可以打开使用了。" +
                  (agent == "claude" ? std::string(kKeyHelperSetAside) + kConsoleKeySetAside : ""))
        << agent;
  }
  // Every connection write drops the stored catalogs; load both afterwards.
  for (core::Agent kind : core::kAllAgents)
    app_->partsForTesting().catalogs.syncDesktopCatalog(
        kind, relay_.keyFor(std::string(core::agentId(kind))));

  json settings = json::parse(readFile(home() + "/.claude/settings.json"));
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_EQ(settings["env"]["ANTHROPIC_BASE_URL"], relay_.origin());
  EXPECT_EQ(settings["env"]["ANTHROPIC_AUTH_TOKEN"], relay_.keyFor("claude"));
  // The relay key alone: no key of the user's shell, no key helper.
  EXPECT_EQ(settings["env"]["ANTHROPIC_API_KEY"], "");
  EXPECT_FALSE(settings.contains("apiKeyHelper"));
  EXPECT_EQ(settings["env"]["ANTHROPIC_MODEL"], "claude-sonnet-4-5");
  EXPECT_EQ(settings["env"]["ANTHROPIC_DEFAULT_OPUS_MODEL"], "claude-opus-4-1");
  const std::string config = readFile(home() + "/.codex/config.toml");
  EXPECT_NE(config.find("base_url = \"" + relay_.origin() + "/v1\""), std::string::npos);
  EXPECT_NE(config.find("model_catalog_json"), std::string::npos);
  EXPECT_EQ(app_->context().platform->configuredSecret(core::Agent::Codex, relay_.origin()).first,
            relay_.keyFor("codex"));
  const json state = json::parse(readFile(core::Paths{home()}.ClaudeState()));
  EXPECT_EQ(state["hasCompletedOnboarding"], true);
  EXPECT_FALSE(state.contains("primaryApiKey"));
  {
    const auto catalogs = app_->partsForTesting().account.snapshot().catalogs;
    ASSERT_EQ(catalogs.size(), 2u);
    EXPECT_EQ(catalogs.at(core::Agent::Claude)->claudeMode, "native");
    EXPECT_EQ(catalogs.at(core::Agent::Claude)->activeModel, "claude-sonnet-4-5");
    // The user's own model line names a catalog model, so it stays in force.
    EXPECT_EQ(catalogs.at(core::Agent::Codex)->activeModel, "gpt-5.6-mini");
  }
  ASSERT_TRUE(saveModelPrefs(home(), {"cn", "glm-4.6", ""}));

  auto restored = app_->partsForTesting().flow.restoreConnections();
  ASSERT_TRUE(restored) << restored.error().message();
  auto after = tree(home());
  // The engine's own folder may keep its backup bookkeeping; everything the
  // user owns is back byte for byte and mode for mode.
  std::erase_if(after, [](const auto& e) { return e.first.starts_with(".quorvantix/"); });
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(modelPrefsPath(home())));
  EXPECT_TRUE(app_->partsForTesting().account.snapshot().catalogs.empty());
}

}  // namespace
}  // namespace qv::runtime
