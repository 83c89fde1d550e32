#include "runtime/service/relay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "runtime/app/desktop_env.h"
#include "runtime/platform/env.h"
#include "runtime/platform/machine.h"
#include "runtime/service/service_errors.h"
#include "testing/fake_relay.h"
#include "testing/test_files.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::runtime {
namespace {

using testing::FakeRelay;
using testing::Script;

// The kind of a result: "ok", or the sentinel's name.
template <class T>
std::string kindOf(const Result<T>& r) {
  if (r) return "ok";
  if (r.error().is(errExpired)) return "expired";
  if (r.error().is(errNetwork)) return "network";
  if (r.error().is(errOther)) return "other";
  return "unclassified: " + r.error().message();
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.start());
    http =
        newCurlHttpClient({.timeout = std::chrono::seconds(3), .redirectOrigin = relay.origin()});
  }
  FakeRelay relay;
  std::shared_ptr<HttpClient> http;
};

TEST_F(RelayTest, ClaimHandsOutTheKeyAndStoresTheCredential) {
  std::string ticket = relay.mintTicket("codex");
  std::vector<std::string> saved;
  auto save = [&](const std::string& c) { saved.push_back(c); };
  DeviceDescription device{"0123456789abcdef0123456789abcdef", "studio", "linux"};

  auto key = claimTicket(*http, relay.origin(), ticket, device, save);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, relay.keyFor("codex"));
  EXPECT_EQ(saved, std::vector<std::string>{relay.clientAuthFor()});

  auto sent = relay.requestsTo("/api/install/claim");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      R"({"client":true,"device":{"id":"0123456789abcdef0123456789abcdef","name":"studio","os":"linux"},"token":")" +
          ticket + R"("})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].hasHeader("authorization"));
  EXPECT_FALSE(sent[0].hasHeader("user-agent"));

  // A ticket is good once.
  EXPECT_EQ(kindOf(claimTicket(*http, relay.origin(), ticket, device, save)), "expired");

  // Without a device id the body carries only client and token; without
  // client_auth in the reply nothing is stored.
  relay.setIssueClientAuth(false);
  saved.clear();
  relay.clearRequests();
  std::string second = relay.mintTicket("claude");
  ASSERT_TRUE(claimTicket(*http, relay.origin(), second, std::nullopt, save));
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(relay.requestsTo("/api/install/claim")[0].body,
            R"({"client":true,"token":")" + second + R"("})");
}

TEST_F(RelayTest, ClaimReplies) {
  struct Case {
    const char* name;
    Script script;
    const char* kind;
  } cases[] = {
      {"unknown", {.status = 404}, "expired"},
      {"gone", {.status = 410}, "expired"},
      {"busy", {.status = 429}, "network"},
      {"server", {.status = 500}, "network"},
      {"gateway", {.status = 502}, "network"},
      {"unauthorised", {.status = 401}, "other"},
      {"forbidden", {.status = 403}, "other"},
      {"bad request", {.status = 400}, "other"},
      {"empty key",
       {.status = 200, .body = R"({"success":true,"data":{"key":"","client_auth":"c"}})"},
       "expired"},
      {"not json", {.status = 200, .body = "<html>"}, "expired"},
      {"refused", {.status = 200, .body = R"({"success":false,"data":{"key":"sk-1"}})"}, "expired"},
      {"wrong type",
       {.status = 200, .body = R"({"success":"yes","data":{"key":"sk-1"}})"},
       "expired"},
      {"key breaks the rule",
       {.status = 200, .body = R"({"success":true,"data":{"key":"sk 1\n"}})"},
       "expired"},
      {"trailing data",
       {.status = 200, .body = R"({"success":true,"data":{"key":"sk-1"}} trailing)"},
       "ok"},
      {"over-long", {.status = 200, .overlong = 70000}, "expired"},
      {"dropped", {.drop = true}, "network"},
      {"cut after headers", {.status = 200, .dropAfterHeaders = true}, "expired"},
      {"redirect away", {.redirect = "http://localhost:1/api/install/claim"}, "network"},
  };
  for (auto& c : cases) {
    relay.script("POST", "/api/install/claim", c.script);
    std::string saved;
    auto r = claimTicket(*http, relay.origin(), "qvt_aaaaaaaa", std::nullopt,
                         [&](const std::string& s) { saved = s; });
    EXPECT_EQ(kindOf(r), c.kind) << c.name;
    if (std::string(c.kind) == "expired") {
      EXPECT_TRUE(saved.empty()) << c.name;
    }
  }
  relay.stop();
  EXPECT_EQ(kindOf(claimTicket(*http, relay.origin(), "qvt_aaaaaaaa", std::nullopt, nullptr)),
            "network");
}

TEST_F(RelayTest, ClientTicket) {
  std::string cred = relay.clientAuthFor();
  auto fresh = requestClientTicket(*http, relay.origin(), cred, core::Agent::Claude);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(validTicket(*fresh));
  auto sent = relay.requestsTo("/api/install/client/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"agent":"claude"})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + cred);
  // The fresh ticket claims the agent's key.
  EXPECT_EQ(*claimTicket(*http, relay.origin(), *fresh, std::nullopt, nullptr),
            relay.keyFor("claude"));

  relay.clearRequests();
  EXPECT_EQ(kindOf(requestClientTicket(*http, relay.origin(), "", core::Agent::Claude)), "expired");
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(kindOf(requestClientTicket(*http, relay.origin(), "qvc_revoked", core::Agent::Claude)),
            "expired");

  struct Case {
    const char* name;
    Script script;
    const char* kind;
  } cases[] = {
      {"forbidden", {.status = 403}, "expired"},
      {"unknown", {.status = 404}, "expired"},
      {"gone", {.status = 410}, "expired"},
      {"busy", {.status = 429}, "network"},
      {"unavailable", {.status = 503}, "network"},
      {"bad request", {.status = 400}, "other"},
      {"not json", {.status = 200, .body = "not json"}, "network"},
      {"refused",
       {.status = 200, .body = R"({"success":false,"data":{"token":"abcdefgh"}})"},
       "other"},
      {"seven characters",
       {.status = 200, .body = R"({"success":true,"data":{"token":"abcdefg"}})"},
       "other"},
      {"a space",
       {.status = 200, .body = R"({"success":true,"data":{"token":"abcd efgh"}})"},
       "other"},
      {"eight characters",
       {.status = 200, .body = R"({"success":true,"data":{"token":"abcd-_gh"}})"},
       "ok"},
      {"over-long", {.status = 200, .overlong = 70000}, "network"},
  };
  for (auto& c : cases) {
    relay.script("POST", "/api/install/client/token", c.script);
    EXPECT_EQ(kindOf(requestClientTicket(*http, relay.origin(), cred, core::Agent::Codex)), c.kind)
        << c.name;
  }
}

TEST_F(RelayTest, ProgressBodies) {
  sendProgress(*http, relay.origin(), "", 1, "running", "");
  EXPECT_TRUE(relay.requests().empty());

  sendProgress(*http, relay.origin(), "qvt_t1", 0, "running", "");
  sendProgress(*http, relay.origin(), "qvt_t1", 5, "done", "");
  sendProgress(*http, relay.origin(), "qvt_t1", -1, "failed", "claim-failed");
  auto sent = relay.requestsTo("/api/install/progress");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, R"({"beat":0,"status":"running","token":"qvt_t1"})");
  EXPECT_EQ(sent[1].body, R"({"beat":5,"status":"done","token":"qvt_t1"})");
  EXPECT_EQ(sent[2].body, R"({"error":"claim-failed","status":"failed","token":"qvt_t1"})");
  EXPECT_FALSE(sent[2].hasHeader("authorization"));

  // A failing service changes nothing for the caller.
  relay.script("POST", "/api/install/progress", {.status = 500});
  sendProgress(*http, relay.origin(), "qvt_t1", 2, "running", "");
  relay.stop();
  sendProgress(*http, relay.origin(), "qvt_t1", 3, "running", "");
}

TEST_F(RelayTest, ModelListCheck) {
  std::string key = relay.keyFor("claude");
  EXPECT_EQ(kindOf(checkRelayKey(*http, relay.origin(), key)), "ok");
  EXPECT_EQ(relay.requestsTo("/v1/models")[0].header("authorization"), "Bearer " + key);
  EXPECT_EQ(kindOf(checkRelayKey(*http, relay.origin(), "sk-unknown")), "expired");

  struct Case {
    const char* name;
    Script script;
    const char* kind;
  } cases[] = {
      {"blank id only", {.status = 200, .body = R"({"data":[{"id":"  "}]})"}, "other"},
      {"error null", {.status = 200, .body = R"({"error":null,"data":[{"id":"m1"}]})"}, "ok"},
      {"error empty text",
       {.status = 200, .body = R"({"error":"","data":[{"id":"m1"}]})"},
       "other"},
      {"error object",
       {.status = 200, .body = R"({"error":{"message":"x"},"data":[{"id":"m1"}]})"},
       "other"},
      {"success false",
       {.status = 200, .body = R"({"success":false,"data":[{"id":"m1"}]})"},
       "other"},
      {"success true", {.status = 200, .body = R"({"success":true,"data":[{"id":" m1 "}]})"}, "ok"},
      {"no data", {.status = 200, .body = R"({"object":"list"})"}, "other"},
      {"empty list", {.status = 200, .body = R"({"data":[]})"}, "other"},
      {"blank body", {.status = 200, .body = " \n "}, "other"},
      {"not json", {.status = 200, .body = "OK"}, "other"},
      {"id not text", {.status = 200, .body = R"({"data":[{"id":7}]})"}, "other"},
      {"busy", {.status = 429}, "network"},
      {"gateway", {.status = 502}, "network"},
      {"unauthorised", {.status = 401}, "expired"},
      {"forbidden", {.status = 403}, "expired"},
      {"not found", {.status = 404}, "other"},
      {"cut after headers", {.status = 200, .dropAfterHeaders = true}, "other"},
      {"over-long", {.status = 200, .overlong = 1100000}, "other"},
      {"dropped", {.drop = true}, "network"},
      {"redirect within origin", {.redirect = "/v1/models-moved"}, "other"},
  };
  for (auto& c : cases) {
    relay.script("GET", "/v1/models", c.script);
    EXPECT_EQ(kindOf(checkRelayKey(*http, relay.origin(), key)), c.kind) << c.name;
  }
}

TEST_F(RelayTest, FakeScriptsHoldDelayAndCount) {
  relay.script("GET", "/api/status", {.hold = true, .times = 1});
  std::optional<Result<HttpResponse>> held;
  std::thread caller([&] { held = http->send({.url = relay.origin() + "/api/status"}); });
  for (int i = 0; i < 200 && relay.held() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(relay.held(), 1);
  EXPECT_FALSE(held.has_value());
  relay.release();
  caller.join();
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->status, 200);
  // The script applied once; the next request gets the normal answer at once.
  EXPECT_EQ(http->send({.url = relay.origin() + "/api/status"})->status, 200);
  EXPECT_EQ(relay.held(), 0);

  relay.script("*", "/api/status",
               {.status = 503, .delay = std::chrono::milliseconds(150), .times = 2});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http->send({.url = relay.origin() + "/api/status"})->status, 503);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_EQ(http->send({.method = "POST", .url = relay.origin() + "/api/status"})->status, 503);
  EXPECT_EQ(http->send({.url = relay.origin() + "/api/status"})->status, 200);
}

TEST(ServiceBody, CompactSortedAndEscaped) {
  nlohmann::json body = {{"token", "a<b>&c"}, {"beat", 1}, {"agent", "line\u2028sep"}};
  EXPECT_EQ(marshalServiceBody(body),
            R"({"agent":"line\u2028sep","beat":1,"token":"a\u003cb\u003e\u0026c"})");
}

TEST(ServiceClient, DeadProxyInTheEnvironmentLeavesLoopbackAlone) {
  qv::testing::ScopedEnv proxies;
  proxies.set("HTTP_PROXY", "http://127.0.0.1:1");
  proxies.set("http_proxy", "http://127.0.0.1:1");
  FakeRelay relay;
  ASSERT_TRUE(relay.start());
  auto env = DesktopEnv(std::make_shared<const Machine>(readMachine()));
  ASSERT_TRUE(env);
  EXPECT_EQ(kindOf(checkRelayKey(*env->HTTP, relay.origin(), relay.keyFor("claude"))), "ok");
}

}  // namespace
}  // namespace qv::runtime
