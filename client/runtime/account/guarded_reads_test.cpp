/*
 * Drives guarded reads through a real App whose key lookups and writes go to an in-memory map, so
 * a test can change a key between the start of a read and its application. No test fetches
 * anything: each plays the late result by calling applyDesktopRead itself, or stops at the key the
 * read was given. The last test covers the other side, where writing a connection moves the epoch
 * that outstanding reads are checked against.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/app/app.h"
#include "runtime/platform/machine.h"
#include "runtime/state/request.h"

namespace qv::runtime {
namespace {

const char kRelayOrigin[] = "https://relay.example.test";

// Keys per agent that the test changes as a reconnect would.
struct Keys {
  // Guards the map and the write counters inside the two callbacks that the App holds.
  std::mutex mu;
  std::map<std::string, std::string> byAgent;
  bool writeFails = false;
  int writes = 0;
};

// Both callbacks capture the shared pointer, so the keys live as long as the App may call them,
// and changes a test makes through its own pointer are seen by the next lookup.
std::shared_ptr<App> appWith(const std::shared_ptr<Keys>& keys) {
  Env env;
  env.Origin = kRelayOrigin;
  env.Web = kRelayOrigin;
  env.Configured = [keys](core::Agent agentEnum, const std::string&) {
    const std::string agent(core::agentId(agentEnum));
    std::lock_guard lock(keys->mu);
    auto it = keys->byAgent.find(agent);
    // A missing entry is "not found", while an entry holding an empty string is found with an
    // empty key. BeginPicksTheKey depends on that difference.
    if (it == keys->byAgent.end()) return std::pair<std::string, bool>{"", false};
    return std::pair<std::string, bool>{it->second, true};
  };
  env.Write = [keys](core::Agent agentEnum, const std::string&, const std::string& key) -> Status {
    const std::string agent(core::agentId(agentEnum));
    std::lock_guard lock(keys->mu);
    ++keys->writes;
    // The failure comes before the map is touched, so a failed write leaves the old key
    // configured.
    if (keys->writeFails) return fail("disk full");
    keys->byAgent[agent] = key;
    return ok();
  };
  return newApp(std::move(env), std::make_shared<const Machine>(readMachine()));
}

TEST(GuardedRead, LateUsageAfterReconnectAppliesNothing) {
  auto keys = std::make_shared<Keys>();
  keys->byAgent["claude"] = "key-old";
  auto app = appWith(keys);

  // The request names no agent, so its key must come from the search through the agents, which
  // here finds only Claude.
  DesktopRequest req;
  req.action = "usage-load";
  req = app->partsForTesting().reads.reserveDesktopRequest(req);
  // The first reservation of a new App gets 1, which leaves 0 free to mean that nothing is
  // reserved.
  ASSERT_EQ(req.read.sequence, 1u);
  // Reserving again changes nothing for a request that already has a read.
  EXPECT_EQ(app->partsForTesting().reads.reserveDesktopRequest(req).read.sequence, 1u);

  DesktopRead read = app->partsForTesting().reads.beginDesktopRead(req.read, "");
  EXPECT_EQ(read.agent, core::Agent::Claude);
  EXPECT_EQ(read.secret, "key-old");

  // The agent is reconnected while the request is in flight.
  ASSERT_TRUE(app->partsForTesting().flow.writeConnection(core::Agent::Claude, "key-new"));

  bool called = false;
  // The read holds "key-old" while the lookup now gives "key-new", and the write has moved the
  // epoch too; either is enough to refuse it.
  EXPECT_FALSE(
      app->partsForTesting().reads.applyDesktopRead(read, false, [&](bool) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(app->partsForTesting().account.snapshot().usage, nullptr);
}

TEST(GuardedRead, StaleReadTable) {
  // Each case reserves one read (plus what `between` does after it began)
  // and says whether applying it still goes through, and as latest or not.
  struct Case {
    const char* name;
    bool usage;
    bool force;
    // Runs once the read has captured its key, at the point where a real request would be in
    // flight.
    std::function<void(App&, Keys&)> between;
    bool wantApplied;
    // Checked only when the read is applied. A forced read overtaken by a newer one is applied
    // with latest false, so force excuses age but not a changed key or epoch.
    bool wantLatest;
  } cases[] = {
      {"nothing changed", false, false, [](App&, Keys&) {}, true, true},
      {"newer catalog read reserved", false, false,
       [](App& a, Keys&) { a.partsForTesting().account.reserveRead(core::Agent::Claude, false); },
       false, false},
      {"newer catalog read, forced", false, true,
       [](App& a, Keys&) { a.partsForTesting().account.reserveRead(core::Agent::Claude, false); },
       true, false},
      {"catalog read of the other agent does not count", false, false,
       [](App& a, Keys&) { a.partsForTesting().account.reserveRead(core::Agent::Codex, false); },
       true, true},
      {"key replaced behind the engine's back", false, true,
       [](App&, Keys& k) { k.byAgent["claude"] = "other"; }, false, false},
      {"key removed", true, false, [](App&, Keys& k) { k.byAgent.erase("claude"); }, false, false},
      {"epoch bumped", true, true, [](App& a, Keys&) { a.partsForTesting().account.invalidate(); },
       false, false},
      {"newer usage read", true, false,
       [](App& a, Keys&) { a.partsForTesting().account.reserveRead(std::nullopt, true); }, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = std::make_shared<Keys>();
    keys->byAgent["claude"] = "k1";
    // A new App for each case keeps sequence numbers and epochs from carrying over.
    auto app = appWith(keys);
    {
      AccountSnapshot seeded = app->partsForTesting().account.snapshot();
      // A usage read takes its agent from the wallet agent. Seeding Claude lets the usage cases
      // start with "k1" just as the catalog cases do.
      seeded.walletAgent = core::Agent::Claude;
      app->partsForTesting().account.setForTesting(seeded);
    }
    DesktopRead read = app->partsForTesting().reads.beginDesktopRead(
        app->partsForTesting().account.reserveRead(core::Agent::Claude, c.usage), "");
    // Without this a case could be refused for having no key at all, and pass for the wrong
    // reason.
    ASSERT_EQ(read.secret, "k1");
    c.between(*app, *keys);
    bool latest = false, called = false;
    bool applied = app->partsForTesting().reads.applyDesktopRead(read, c.force, [&](bool l) {
      called = true;
      latest = l;
    });
    EXPECT_EQ(applied, c.wantApplied);
    // The callback has to run exactly when the read is reported as applied, so a refused read has
    // no side effect.
    EXPECT_EQ(called, c.wantApplied);
    if (c.wantApplied) {
      EXPECT_EQ(latest, c.wantLatest);
    }
  }
}

TEST(GuardedRead, BeginPicksTheKey) {
  auto keys = std::make_shared<Keys>();
  keys->byAgent["claude"] = "";  // found but empty: no wallet
  keys->byAgent["codex"] = "kc";
  auto app = appWith(keys);

  // A usage read without a wallet agent takes the first agent with a key.
  DesktopRead usage = app->partsForTesting().reads.beginDesktopRead(
      app->partsForTesting().account.reserveRead(core::Agent::Claude, true), "");
  // Claude was passed to reserveRead but does not decide a usage read: no wallet agent is set,
  // Claude's key is empty, and the search moves on to Codex.
  EXPECT_EQ(usage.agent, core::Agent::Codex);
  EXPECT_EQ(usage.secret, "kc");

  // A wanted key that differs empties the secret, so nothing is fetched.
  DesktopRead wanted = app->partsForTesting().reads.beginDesktopRead(
      app->partsForTesting().account.reserveRead(core::Agent::Codex, false), "other");
  EXPECT_EQ(wanted.secret, "");
  DesktopRead same = app->partsForTesting().reads.beginDesktopRead(
      app->partsForTesting().account.reserveRead(core::Agent::Codex, false), "kc");
  EXPECT_EQ(same.secret, "kc");

  // A read reserved before the epoch moved is returned without a key.
  DesktopRead old = app->partsForTesting().account.reserveRead(core::Agent::Codex, false);
  // Codex still has "kc" configured, so the moved epoch alone must be what withholds the key.
  app->partsForTesting().account.invalidate();
  EXPECT_EQ(app->partsForTesting().reads.beginDesktopRead(old, "").secret, "");
}

TEST(GuardedRead, WriteConnectionInvalidatesEvenWhenTheWriteFails) {
  auto keys = std::make_shared<Keys>();
  auto app = appWith(keys);
  // Starts from the current snapshot so that the epoch reached so far is kept; the two writes are
  // then seen as epochs 1 and 2.
  auto seed = [&] {
    AccountSnapshot seeded = app->partsForTesting().account.snapshot();
    seeded.usage = std::make_shared<UsageSnapshot>();
    seeded.catalogs[core::Agent::Claude] = std::make_shared<DesktopCatalogPayload>();
    seeded.skillCatalog = std::make_shared<RemoteSkillsCatalog>();
    app->partsForTesting().account.setForTesting(seeded);
  };
  // Everything seeded must be gone, for both agents: the writes are for Codex, yet Claude's
  // catalog has to go as well.
  auto expectCleared = [&](std::uint64_t epoch) {
    AccountSnapshot account = app->partsForTesting().account.snapshot();
    EXPECT_EQ(account.walletEpoch, epoch);
    EXPECT_EQ(account.usage, nullptr);
    EXPECT_TRUE(account.catalogs.empty());
    EXPECT_EQ(account.skillCatalog, nullptr);
  };

  seed();
  ASSERT_TRUE(app->partsForTesting().flow.writeConnection(core::Agent::Codex, "k"));
  expectCleared(1);
  EXPECT_EQ(keys->byAgent["codex"], "k");

  seed();
  keys->writeFails = true;
  auto got = app->partsForTesting().flow.writeConnection(core::Agent::Codex, "k2");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "disk full");
  // The epoch moves and the data goes although the write was refused, so no read begun before the
  // attempt can be applied after it.
  expectCleared(2);
}

}  // namespace
}  // namespace qv::runtime
