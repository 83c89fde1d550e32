#include "deep_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine.h"
#include "test_support.h"

namespace qv::desktop {
namespace {

const std::string kT8 = "abcdefgh";

struct LinkCase {
  std::string link;
  std::string want;  // "open", "install:<agent>:<ticket>" or the failure text
};

std::string describe(const std::expected<ParsedLink, std::string>& r) {
  if (!r) return r.error();
  if (std::holds_alternative<OpenLink>(*r)) return "open";
  const auto& i = std::get<InstallLink>(*r);
  return "install:" + i.agent + ":" + i.ticket;
}

TEST(ParseDeepLink, JudgesEveryLinkForm) {
  const std::string E1 = kLinkInvalid, E2 = kLinkNoTicket, E3 = kLinkNoAgent;
  const std::string ok = "install:claude:" + kT8;
  std::string base = "quorvantix://install?agent=claude&ticket=";
  std::vector<LinkCase> cases = {
      {"quorvantix://open", "open"},
      {"quorvantix://open/", "open"},
      {"  quorvantix://op\ten\n ", "open"},
      {"QUORVANTIX://open", "open"},
      {"quorvantix://open?", E1},
      {"quorvantix://open?x=1", E1},
      {"quorvantix://OPEN", E1},
      {"quorvantix://Install?ticket=abcdefgh&agent=claude", E1},
      {"quorvantix:open", E1},
      {"quorvantix:", E1},
      {"quorvantix:/open", E1},
      {"https://open", E1},
      {"not a url", E1},
      {"quorvantix://install?ticket=abcdefgh&agent=claude", ok},
      {"quorvantix://install/?agent=claude&ticket=abcdefgh", ok},
      {"quorvantix:install?ticket=abcdefgh&agent=claude", ok},
      {"quorvantix://install?ticket=abcdefgh&agent=codex&", "install:codex:" + kT8},
      {"quorvantix://install?&ticket=abc%5Fdefg&agent=claude", "install:claude:abc_defg"},
      {"quorvantix://install?ticket=abcdefgh&agent=claude&ticket=abcdefgh", E1},
      {"quorvantix://install?ticket=abcdefgh&agent=claude&agent=codex", E1},
      {"quorvantix://install?ticket=abcdefgh&agent=claude&x=1", E1},
      {"quorvantix://install?agent=claude", E2},
      {"quorvantix://install?ticket=abcdefgh", E3},
      {"quorvantix://install", E2},
      {"quorvantix://install?", E2},
      {"quorvantix://install?ticket=abcdefgh&agent=Claude", E1},
      {"quorvantix://install?ticket=abcdefgh&agent=gemini", E1},
      {"quorvantix://install?ticket=abcdefg&agent=claude", E1},
      {base + std::string(8, 'x'), "install:claude:" + std::string(8, 'x')},
      {base + std::string(128, 'x'), "install:claude:" + std::string(128, 'x')},
      {base + std::string(129, 'x'), E1},
      {"quorvantix://install?ticket=abcd+efgh&agent=claude", E1},
      {"quorvantix://install?ticket=abcd%20efgh&agent=claude", E1},
      {"quorvantix://install?ticket=abcdéfgh&agent=claude", E1},
      {"quorvantix://user@install?ticket=abcdefgh&agent=claude", E1},
      {"quorvantix://:pw@install?ticket=abcdefgh&agent=claude", E1},
      {"quorvantix://install:8080?ticket=abcdefgh&agent=claude", E1},
      {"quorvantix://install:?ticket=abcdefgh&agent=claude", ok},  // an empty port is none
      {"quorvantix://install?ticket=abcdefgh&agent=claude#", E1},
      {"quorvantix://install?ticket=abcdefgh&agent=claude#top", E1},
      {"quorvantix://install/x?ticket=abcdefgh&agent=claude", E1},
      {"quorvantix://install//?ticket=abcdefgh&agent=claude", E1},
      {"quorvantix://in stall?ticket=abcdefgh&agent=claude", E1},
  };
  // Exactly 2,048 bytes is parsed (the padding is trailing space, which the
  // parser trims); one byte more is refused before parsing.
  std::string link = "quorvantix://open";
  cases.push_back({link + std::string(2048 - link.size(), ' '), "open"});
  cases.push_back({link + std::string(2049 - link.size(), ' '), E1});
  std::string long_ticket_link = "quorvantix://install?agent=claude&ticket=" + kT8 + "&";
  long_ticket_link += std::string(2048 - long_ticket_link.size(), '&');
  cases.push_back({long_ticket_link, ok});
  cases.push_back({long_ticket_link + "&", E1});

  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_deep_link(c.link)), c.want) << c.link.substr(0, 120);
  }
}

TEST(ParseDeepLink, BuildsTheEngineRequests) {
  EXPECT_EQ(link_request(OpenLink{}).dump(), R"({"action":"home"})");
  EXPECT_EQ(link_request(InstallLink{"abcdefgh", "codex"}).dump(),
            R"({"action":"connect-ticket","agent":"codex","ticket":"abcdefgh"})");
}

TEST(LinkArguments, PicksLinksFromLaunchesAndNotifications) {
  EXPECT_TRUE(is_link_argument("quorvantix:"));
  EXPECT_TRUE(is_link_argument("quorvantix://open"));
  EXPECT_FALSE(is_link_argument("QUORVANTIX://open"));
  EXPECT_FALSE(is_link_argument("quorvantix"));

  EXPECT_EQ(start_links({"/usr/bin/quorvantix", "--flag", "QUORVANTIX://open", "https://x/"}),
            std::vector<std::string>{"quorvantix://open"});
  EXPECT_EQ(links_from_payload(R"(["quorvantix://open","QUORVANTIX:install?ticket=x"])"),
            (std::vector<std::string>{"quorvantix://open", "quorvantix:install?ticket=x"}));
  EXPECT_TRUE(links_from_payload(R"(["quorvantix://open", 3])").empty());
  EXPECT_TRUE(links_from_payload(R"(["quorvantix://open", "no url"])").empty());
  EXPECT_TRUE(links_from_payload(R"({"url":"quorvantix://open"})").empty());
  EXPECT_TRUE(links_from_payload("[").empty());
}

// A fake application: counts window raises and records what reaches the
// engine.
struct FakeApp {
  int shown = 0;
  bool engine = false;
  std::vector<nlohmann::json> sent;
  LinkRoutes routes() {
    return {[this] { ++shown; }, [this] { return engine; },
            [this](nlohmann::json r) { sent.push_back(std::move(r)); }};
  }
};

TEST(HandleLink, RaisesTheWindowAndQueuesUntilTheEngineExists) {
  FakeApp app;
  PendingLinks pending;
  handle_link(app.routes(), pending, "quorvantix://bogus");
  EXPECT_EQ(app.shown, 1);  // an invalid link still raises the window
  for (int i = 0; i < 9; ++i)
    handle_link(app.routes(), pending,
                "quorvantix://install?agent=claude&ticket=ticket-" + std::to_string(i));
  EXPECT_EQ(app.shown, 10);
  EXPECT_TRUE(app.sent.empty());

  app.engine = true;
  auto queued = pending.take();
  EXPECT_TRUE(pending.take().empty());
  ASSERT_EQ(queued.size(), 8u);  // the ninth is dropped
  for (int i = 0; i < 8; ++i) EXPECT_EQ(queued[i]["ticket"], "ticket-" + std::to_string(i));

  // Once the engine exists links go straight to the engine.
  handle_link(app.routes(), pending, "quorvantix://open");
  ASSERT_EQ(app.sent.size(), 1u);
  EXPECT_EQ(app.sent[0]["action"], "home");
  EXPECT_TRUE(pending.take().empty());
}

using test_support::NullSink;

std::vector<nlohmann::json> logged_requests(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);)
    if (line != "EOF") out.push_back(nlohmann::json::parse(line));
  return out;
}

// Links that arrive before the engine reach a real engine after it started,
// in order, each only once the one before it was answered.
TEST(HandleLink, QueuedLinksReachTheEngineOneAfterAnother) {
  namespace fs = std::filesystem;
  const test_support::TempDir scratch("qv-links");
  const fs::path& dir = scratch.path;
  // The engine never answers "home", so the drain waits out the reply limit
  // after the first link.
  setenv("QV_FAKE_ENGINE",
         nlohmann::json({{"log", (dir / "log").string()}, {"silent", {"home"}}}).dump().c_str(), 1);

  PendingLinks pending;
  std::shared_ptr<Engine> engine;
  LinkRoutes routes{
      {}, [&] { return engine != nullptr; }, [](nlohmann::json) { FAIL() << "sent directly"; }};
  handle_link(routes, pending, "quorvantix://open");
  for (int i = 1; i < 9; ++i)
    handle_link(routes, pending,
                "quorvantix:install?agent=codex&ticket=ticket-" + std::to_string(i));

  EngineOptions options;
  options.program = QV_FAKE_ENGINE_PATH;
  // Long enough that a slow start of the fake engine (a loaded machine, a
  // sanitizer build) still leaves time to look while the first link waits.
  options.replyTimeout = std::chrono::milliseconds(3000);
  engine = Engine::create(std::make_shared<NullSink>(), options);
  engine->start();
  std::thread drain(drain_pending_links, pending.take(),
                    [engine](const nlohmann::json& r) { (void)engine->request(r); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (logged_requests(dir / "log").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(logged_requests(dir / "log").size(), 1u);  // still waiting for the first answer
  drain.join();
  engine->stop();

  auto logged = logged_requests(dir / "log");
  ASSERT_EQ(logged.size(), 8u);  // the ninth link was dropped
  EXPECT_EQ(logged[0]["action"], "home");
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(logged[i]["action"], "connect-ticket");
    EXPECT_EQ(logged[i]["agent"], "codex");
    EXPECT_EQ(logged[i]["ticket"], "ticket-" + std::to_string(i));
  }
  unsetenv("QV_FAKE_ENGINE");
}

}  // namespace
}  // namespace qv::desktop
