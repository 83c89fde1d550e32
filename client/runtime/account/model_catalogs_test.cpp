/*
 * Runs the catalog loading and applying code against a scripted relay and a temporary home, then
 * reads the results back from the account snapshot, the agents' configuration files and the stored
 * preferences. The first two tests drive the guarded load: the stored catalog's version tells
 * which answer won, and the relay's request list tells whether the service was asked at all. The
 * last test skips the network for its catalogs and hands built payloads straight to the writing
 * method, one table row per choice. Both agents have to be connected first, because the loads and
 * writes work with the keys that connecting puts in place.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "runtime/app/app.h"
#include "runtime/app/app_test_util.h"
#include "runtime/service/service_errors.h"
#include "runtime/state/model_prefs.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace flowtest;

class CatalogTest : public RelayHomeTest {
 protected:
  // Each agent gets its own ticket, and the flow has to end on the success screen. The final line
  // of the view is added to the failure text, as it tells why a connect stopped.
  void connectBoth() {
    for (core::Agent kind : core::kAllAgents) {
      const std::string agent(core::agentId(kind));
      app_->partsForTesting().flow.connect(kind, relay_.mintTicket(agent));
      ASSERT_EQ(view().screen, "success") << agent << ": " << view().line;
    }
  }
  // Returns -1 when nothing is stored for the agent, so one comparison covers both a missing
  // catalog and a wrong one.
  std::int64_t storedVersion(core::Agent agent) {
    const auto catalogs = app_->partsForTesting().account.snapshot().catalogs;
    auto it = catalogs.find(agent);
    return it == catalogs.end() ? -1 : it->second->version;
  }
  // Polls for up to 500 times 5 ms, about 2.5 seconds, until the relay is holding a request.
  // Without this wait the second load could reach the relay first and take the held answer itself.
  void waitHeld() {
    for (int i = 0; i < 500 && relay_.held() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(relay_.held(), 1);
  }
  // One held answer with its own version, so a late arrival can be told apart.
  void holdNextCatalog(std::int64_t version) {
    qv::testing::Script late;
    late.hold = true;
    // The script serves a single request, so the load that follows the held one gets the relay's
    // ordinary answer.
    late.times = 1;
    json data = {{"enabled", true},
                 {"version", version},
                 {"agent", "claude"},
                 {"tier", "default"},
                 {"default_model", "claude-opus-4-1"},
                 {"models", json::array({{{"id", "claude-opus-4-1"}}})}};
    late.body = json{{"success", true}, {"data", data}}.dump();
    relay_.script("GET", "/api/install/catalog", late);
  }
};

// Two loads of the same agent overlap and the older one is answered last. The held answer carries
// version 111 and the ordinary one version 1, so the stored version shows which was kept: here the
// lower number is the newer load, and it is the order of reservation that counts, not the version.
TEST_F(CatalogTest, LateAnswersNeverOverwriteNewerCatalogs) {
  connectBoth();
  const std::string key = relay_.keyFor("claude");
  struct Case {
    std::string name;
    bool force;
  };
  for (const Case& c : {Case{"plain load overtaken", false}, Case{"forced load overtaken", true}}) {
    SCOPED_TRACE(c.name);
    holdNextCatalog(111);
    // Reserved on this thread before the other starts, so this read is certain to be older than
    // the one loadDesktopCatalog reserves below.
    DesktopRead first = app_->partsForTesting().account.reserveRead(core::Agent::Claude, false);
    Result<std::string> firstResult;
    // The load blocks until the relay releases its answer, so it needs a thread of its own while
    // the newer load completes here.
    std::thread late([&] {
      firstResult = app_->partsForTesting().catalogs.loadReservedDesktopCatalogWithNotice(
          first, c.force, c.force ? key : "");
    });
    waitHeld();
    ASSERT_TRUE(
        app_->partsForTesting().catalogs.loadDesktopCatalog(core::Agent::Claude, key, false));
    ASSERT_EQ(storedVersion(core::Agent::Claude), 1);
    // Released only after version 1 is known to be stored, which makes the held answer truly late.
    relay_.release();
    late.join();
    // Being overtaken is not an error: the older load reports success although its catalog was not
    // stored.
    EXPECT_TRUE(firstResult) << firstResult.error().message();
    // The newer load's content stays; a forced load still writes the files.
    EXPECT_EQ(storedVersion(core::Agent::Claude), 1);
    relay_.clearScripts();
  }
  // The held answers named claude-opus-4-1 as default, so finding the sonnet id shows that neither
  // of them left its model in the settings.
  json settings = json::parse(readFile(home() + "/.claude/settings.json"));
  EXPECT_EQ(settings["env"]["ANTHROPIC_MODEL"], "claude-sonnet-4-5");
}

// Three loads that must not store anything new: a failed one, one for a foreign key, and one for
// an agent without a connection. Only the last also removes what was stored.
TEST_F(CatalogTest, FailuresAndForeignKeysKeepTheStoredCatalog) {
  connectBoth();
  const std::string key = relay_.keyFor("claude");
  ASSERT_TRUE(app_->partsForTesting().catalogs.loadDesktopCatalog(core::Agent::Claude, key, false));
  ASSERT_EQ(storedVersion(core::Agent::Claude), 1);

  // A single 503 is reported to the caller as errOther, while the version 1 catalog stays in
  // place.
  qv::testing::Script down;
  down.status = 503;
  down.times = 1;
  relay_.script("GET", "/api/install/catalog", down);
  auto failed =
      app_->partsForTesting().catalogs.loadDesktopCatalog(core::Agent::Claude, key, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(errOther));
  EXPECT_EQ(storedVersion(core::Agent::Claude), 1);

  // A load for another key than the agent's fetches and changes nothing.
  relay_.clearRequests();
  // The result is still ok, so a caller cannot tell this skipped load from a completed one by its
  // status.
  EXPECT_TRUE(app_->partsForTesting().catalogs.loadDesktopCatalog(core::Agent::Claude,
                                                                  "some-other-key", false));
  EXPECT_TRUE(relay_.requestsTo("/api/install/catalog").empty());
  EXPECT_EQ(storedVersion(core::Agent::Claude), 1);

  // A load for an agent that is not connected drops what was stored for it.
  ASSERT_TRUE(app_->partsForTesting().flow.restoreConnections());
  // An entry is planted after the connections are restored, so that -1 afterwards proves the load
  // removed it.
  app_->partsForTesting().account.storeCatalog(core::Agent::Codex, DesktopCatalogPayload{});
  EXPECT_TRUE(app_->partsForTesting().catalogs.loadDesktopCatalog(core::Agent::Codex, "", false));
  EXPECT_EQ(storedVersion(core::Agent::Codex), -1);
  EXPECT_TRUE(relay_.requestsTo("/api/install/catalog").empty());
}

DesktopCatalogModel catalogModel(std::string id, bool cnAlt = false) {
  DesktopCatalogModel m;
  m.id = std::move(id);
  m.isCnAlternative = cnAlt;
  return m;
}

// The last slot is empty on purpose: the defaults case expects the haiku variable to get the
// sonnet id in its place. The glm-4.6 model stays in the model list either way; alternatives only
// decides whether it is also in cnAlternatives, which is what domestic mode turns out to depend
// on.
DesktopCatalogPayload claudeCatalog(bool alternatives) {
  DesktopCatalogPayload c;
  c.enabled = true;
  c.agent = "claude";
  c.defaultModel = "claude-sonnet-4-5";
  c.claudeSlots = ClaudeSlots{"claude-sonnet-4-5", "claude-sonnet-4-5", "claude-opus-4-1", ""};
  if (alternatives) c.cnAlternatives = {catalogModel("glm-4.6", true)};
  c.models = {catalogModel("claude-sonnet-4-5"), catalogModel("claude-opus-4-1"),
              catalogModel("glm-4.6", true)};
  return c;
}

DesktopCatalogPayload codexCatalog() {
  DesktopCatalogPayload c;
  c.enabled = true;
  c.agent = "codex";
  c.defaultModel = "gpt-5.6-sol";
  c.models = {catalogModel("gpt-5.6-sol"), catalogModel("gpt-5.6-mini")};
  return c;
}

// Each row gives a catalog and a choice, and expects a notice, a preferences file or none, an
// active model and file contents. The files carry over from row to row, so the order matters: the
// disabled rows check that settings written by earlier rows are gone.
TEST_F(CatalogTest, ApplyingCatalogsWithTheStoredChoice) {
  connectBoth();
  const std::string sonnet = "claude-sonnet-4-5";
  struct Case {
    std::string name;
    std::string agent;
    DesktopCatalogPayload catalog;
    ModelPrefs prefs;
    bool savePrefs;
    std::string notice;
    std::optional<ModelPrefs> prefsAfter;  // none: the file is not written
    std::string activeModel;
    std::function<void()> check;
  };
  // Both helpers read the file on every call, so a check sees what its own row has just written.
  auto env = [&] { return json::parse(readFile(home() + "/.claude/settings.json"))["env"]; };
  auto config = [&] { return readFile(home() + "/.codex/config.toml"); };
  DesktopCatalogPayload claudeOff = claudeCatalog(false);
  claudeOff.enabled = false;
  DesktopCatalogPayload codexOff = codexCatalog();
  codexOff.enabled = false;

  // The three preference values are the Claude mode, the Claude model and the Codex model. A
  // fallback resets only the asked agent's part: {native, claude-old, x} becomes {native, "", x},
  // and {cn, glm-4.6, gpt-gone} keeps its first two values. With no fallback nothing is written,
  // even when savePrefs is true.
  const Case cases[] = {
      {"claude line defaults",
       "claude",
       claudeCatalog(true),
       {},
       true,
       "",
       std::nullopt,
       sonnet,
       [&] {
         auto e = env();
         EXPECT_EQ(e["ANTHROPIC_MODEL"], sonnet);
         EXPECT_EQ(e["ANTHROPIC_DEFAULT_SONNET_MODEL"], sonnet);
         EXPECT_EQ(e["ANTHROPIC_DEFAULT_OPUS_MODEL"], "claude-opus-4-1");
         EXPECT_EQ(e["ANTHROPIC_DEFAULT_HAIKU_MODEL"], sonnet);
       }},
      {"claude domestic mode",
       "claude",
       claudeCatalog(true),
       {"cn", "", ""},
       true,
       "",
       std::nullopt,
       "glm-4.6",
       [&] {
         auto e = env();
         for (const char* k : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                               "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"})
           EXPECT_EQ(e[k], "glm-4.6") << k;
       }},
      {"claude domestic mode without alternatives",
       "claude",
       claudeCatalog(false),
       {"cn", "", "gpt-5.6-mini"},
       true,
       "原选模型（国产平替）在当前线路不可用，已自动切回本档最新原版 claude-sonnet-4-5。",
       ModelPrefs{"native", "", "gpt-5.6-mini"},
       sonnet,
       [] {}},
      {"claude stored model gone",
       "claude",
       claudeCatalog(true),
       {"native", "claude-old", "x"},
       true,
       "原选模型（claude-old）在当前线路不可用，已自动切回本档最新原版 claude-sonnet-4-5。",
       ModelPrefs{"native", "", "x"},
       sonnet,
       [] {}},
      {"claude stored model gone, not saving",
       "claude",
       claudeCatalog(true),
       {"native", "claude-old", ""},
       false,
       "原选模型（claude-old）在当前线路不可用，已自动切回本档最新原版 claude-sonnet-4-5。",
       std::nullopt,
       sonnet,
       [] {}},
      {"claude disabled line",
       "claude",
       claudeOff,
       {},
       true,
       "",
       std::nullopt,
       "",
       [&] {
         // A disabled line takes the model variables out but leaves the token, so the agent stays
         // connected.
         auto e = env();
         EXPECT_FALSE(e.contains("ANTHROPIC_MODEL"));
         EXPECT_FALSE(e.contains("ANTHROPIC_DEFAULT_OPUS_MODEL"));
         EXPECT_TRUE(e.contains("ANTHROPIC_AUTH_TOKEN"));
       }},
      {"codex stored choice",
       "codex",
       codexCatalog(),
       {"", "", "gpt-5.6-mini"},
       true,
       "",
       std::nullopt,
       "gpt-5.6-mini",
       [&] { EXPECT_NE(config().find("model = \"gpt-5.6-mini\""), std::string::npos); }},
      {"codex stored choice gone",
       "codex",
       codexCatalog(),
       {"cn", "glm-4.6", "gpt-gone"},
       true,
       "原选模型（gpt-gone）在当前线路不可用，已自动切回本档最新主力 gpt-5.6-sol。",
       ModelPrefs{"cn", "glm-4.6", ""},
       "gpt-5.6-sol",
       [&] {
         EXPECT_NE(config().find("model = \"gpt-5.6-sol\""), std::string::npos);
         EXPECT_TRUE(fs::exists(home() + "/.quorvantix/codex-catalog.json"));
       }},
      {"codex disabled line",
       "codex",
       codexOff,
       {},
       true,
       "",
       std::nullopt,
       "",
       [&] {
         // The row before this one created the catalog file, so its absence here means it was
         // deleted along with the config entry.
         EXPECT_EQ(config().find("model_catalog_json"), std::string::npos);
         EXPECT_FALSE(fs::exists(home() + "/.quorvantix/codex-catalog.json"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without a preferences file makes its existence afterwards a sign that this very row
    // wrote it.
    clearModelPrefs(home());
    // The call sets activeModel in the catalog it is given, so it works on a copy of the constant
    // row.
    DesktopCatalogPayload catalog = c.catalog;
    auto notice = app_->partsForTesting().catalogs.writeDesktopCatalogWithPrefs(
        core::parseAgent(c.agent).value(), relay_.keyFor(c.agent), catalog, c.savePrefs, c.prefs);
    ASSERT_TRUE(notice) << notice.error().message();
    EXPECT_EQ(*notice, c.notice);
    EXPECT_EQ(fs::exists(modelPrefsPath(home())), c.prefsAfter.has_value());
    if (c.prefsAfter) {
      EXPECT_EQ(loadModelPrefs(home()), *c.prefsAfter);
    }
    EXPECT_EQ(catalog.activeModel, c.activeModel);
    c.check();
  }
}

}  // namespace
}  // namespace qv::runtime
