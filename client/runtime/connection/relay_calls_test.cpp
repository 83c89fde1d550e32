/*
 * Runs the relay calls of a whole App against an in-process relay and checks three things after
 * each step: the result, the requests the relay saw, and what the Connection and the disk hold
 * afterwards. The fixture builds a new relay, home folder and App for each test, so no credential
 * or recorded check carries over. Tests that expect silence clear the relay's request log first
 * where earlier steps have filled it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "installer/redaction.h"
#include "runtime/app/app.h"
#include "runtime/platform/machine.h"
#include "runtime/platform/platform.h"
#include "runtime/service/client_auth.h"
#include "runtime/service/service_errors.h"
#include "testing/fake_relay.h"
#include "testing/test_files.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

// An App whose table talks to an in-process fake relay, with HOME in a
// temporary folder for the client credential and the device id.
class AppRelay : public ::testing::Test {
 protected:
  // The order matters: the environment is set before readMachine runs, and the relay is started
  // before its origin is copied into the table.
  void SetUp() override {
    env_.set("HOME", root);
    env_.set("XDG_CONFIG_HOME", nullptr);
    ASSERT_TRUE(relay.start());
    Env env;
    env.GOOS = "linux";
    env.Origin = relay.origin();
    env.Web = relay.origin();
    // The short timeout makes a request that hangs fail the test instead of blocking it.
    env.HTTP =
        newCurlHttpClient({.timeout = std::chrono::seconds(3), .redirectOrigin = relay.origin()});
    // Collects the secrets the App announces, so that a test can check what redaction hides.
    env.KnownSecret = [this](const std::string& value) { redactor.addSecret(value); };
    app = newApp(env, std::make_shared<const Machine>(readMachine()));
  }
  void TearDown() override { relay.stop(); }
  ::qv::testing::TempDir dir_{"qv-app"};
  // Initialized from dir_, so it must stay declared after it.
  std::string root = dir_.path();
  ::qv::testing::ScopedEnv env_;
  testing::FakeRelay relay;
  installer::Redactor redactor;
  // Declared last and so released first, while the redactor that the KnownSecret callback reaches
  // through the fixture still exists.
  std::shared_ptr<App> app;
};

// Follows one credential through its life: absent, stored by a claim, used for another agent's
// ticket, then cleared.
TEST_F(AppRelay, ClaimKeepsTheCredentialForTheNextTicket) {
  EXPECT_FALSE(app->partsForTesting().connection.hasClientAuth());
  EXPECT_FALSE(app->desktopState().authorized);
  EXPECT_TRUE(
      app->partsForTesting().relay.issueClientTicket(core::Agent::Claude).error().is(errExpired));
  // The missing credential is noticed before any request is made, so the relay has seen nothing.
  EXPECT_TRUE(relay.requests().empty());

  auto key = app->partsForTesting().relay.claim(relay.mintTicket("claude"));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, relay.keyFor("claude"));
  EXPECT_EQ(app->partsForTesting().connection.clientAuth(), relay.clientAuthFor());
  // The line above reads the credential through the Connection; this one loads it from disk, to
  // show that the claim stored it there as well.
  EXPECT_EQ(loadClientAuth(*app->context().machine, relay.origin()), relay.clientAuthFor());
  EXPECT_TRUE(app->desktopState().authorized);
  auto body = relay.requestsTo("/api/install/claim").at(0).json();
  EXPECT_EQ(body["device"]["id"], deviceID(*app->context().machine));
  EXPECT_EQ(body["device"]["os"], "linux");
  // Both are known to the install diagnostics' redaction from now on.
  EXPECT_EQ(redactor.redact("npm: " + *key + " / " + relay.clientAuthFor()),
            "npm: <REDACTED> / <REDACTED>");

  // The stored credential asks for a fresh ticket, which claims the key again.
  auto ticket = app->partsForTesting().relay.issueClientTicket(core::Agent::Codex);
  ASSERT_TRUE(ticket) << ticket.error().message();
  // The ticket was issued for Codex, so the claim gives that agent's key although the credential
  // came from a Claude claim.
  EXPECT_EQ(*app->partsForTesting().relay.claim(*ticket), relay.keyFor("codex"));

  // Cleared: absent from now on, and no request goes out.
  app->partsForTesting().connection.clearClientAuth();
  EXPECT_FALSE(app->partsForTesting().connection.hasClientAuth());
  EXPECT_EQ(loadClientAuth(*app->context().machine, relay.origin()), "");
  // Drops the claims logged above, so that the empty log below speaks for the last call alone.
  relay.clearRequests();
  EXPECT_TRUE(
      app->partsForTesting().relay.issueClientTicket(core::Agent::Claude).error().is(errExpired));
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(AppRelay, CredentialCache) {
  ASSERT_TRUE(writeClientAuth(*app->context().machine, relay.origin(), "qvc_on_disk"));
  // This first read fills the cache that the rest of the test relies on.
  EXPECT_EQ(app->partsForTesting().connection.clientAuth(), "qvc_on_disk");
  // Read once: a later change of the file is not seen.
  ASSERT_TRUE(writeClientAuth(*app->context().machine, relay.origin(), "qvc_changed"));
  EXPECT_EQ(app->partsForTesting().connection.clientAuth(), "qvc_on_disk");

  // Saving trims the blanks around a credential. One that is nothing but blanks, as in the next
  // save, leaves the earlier value in place.
  app->partsForTesting().connection.saveClientAuth("  qvc_saved  ");
  EXPECT_EQ(app->partsForTesting().connection.clientAuth(), "qvc_saved");
  app->partsForTesting().connection.saveClientAuth("   ");
  EXPECT_EQ(app->partsForTesting().connection.clientAuth(), "qvc_saved");

  // A write that fails changes neither the file nor the cache.
  std::string dir = app->context().machine->clientConfigDir();
  fs::remove_all(dir);
  // A plain file where the config folder was makes the next write fail.
  std::ofstream(dir) << "not a folder";
  app->partsForTesting().connection.saveClientAuth("qvc_lost");
  EXPECT_EQ(app->partsForTesting().connection.clientAuth(), "qvc_saved");
}

TEST_F(AppRelay, CheckConnectionRecordsTheResult) {
  std::string key = relay.keyFor("claude");
  ASSERT_TRUE(app->partsForTesting().relay.checkConnection(core::Agent::Claude, key));
  {
    ASSERT_TRUE(app->partsForTesting().connection.hasCheck(core::Agent::Claude));
    DesktopConnectionCheck check =
        app->partsForTesting().connection.lastCheckOf(core::Agent::Claude);
    EXPECT_EQ(check.secret, key);
    EXPECT_FALSE(check.err.has_value());
  }

  // The relay now answers the model list with 502. The key is the same as before, so only the
  // service's answer can turn the check into errNetwork, and the new record replaces the
  // successful one.
  relay.script("GET", "/v1/models", {.status = 502});
  EXPECT_TRUE(app->partsForTesting()
                  .relay.checkConnection(core::Agent::Claude, key)
                  .error()
                  .is(errNetwork));
  {
    DesktopConnectionCheck check =
        app->partsForTesting().connection.lastCheckOf(core::Agent::Claude);
    ASSERT_TRUE(check.err.has_value());
    EXPECT_TRUE(check.err->is(errNetwork));
  }

  relay.clearRequests();
  // Codex has not been checked in this test, so the missing record below shows that an empty key
  // stores nothing.
  EXPECT_TRUE(
      app->partsForTesting().relay.checkConnection(core::Agent::Codex, "").error().is(errExpired));
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_FALSE(app->partsForTesting().connection.hasCheck(core::Agent::Codex));
}

TEST_F(AppRelay, ProgressGoesToTheService) {
  app->partsForTesting().relay.progress("qvt_abcdefgh", 3, "running", "");
  // RelayCalls::progress passes the empty ticket on unchecked, yet only the report with beat 3 is
  // expected at the relay.
  app->partsForTesting().relay.progress("", 4, "running", "");
  auto reports = relay.progress();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ticket, "qvt_abcdefgh");
  EXPECT_EQ(reports[0].beat, 3);
  EXPECT_EQ(reports[0].status, "running");
}

}  // namespace
}  // namespace qv::runtime
