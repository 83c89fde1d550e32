/*
 * Checks the test message at two levels: the classifier alone on a table of statuses and bodies,
 * then testChat through a whole App that talks to a fake relay over real HTTP. The fixture starts
 * the relay and points RELAY_HOME at a temporary folder, and appWithKey builds an App whose key
 * lookup answers with a fixed key. Each fixture test then scripts the relay or stops it, runs the
 * probe, and compares the user text or the model, in places also what the relay received.
 */
#include "runtime/account/test_chat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/http.h"
#include "runtime/app/app.h"
#include "runtime/platform/machine.h"
#include "testing/fake_relay.h"
#include "testing/test_files.h"

namespace qv::runtime {
namespace {

// Several rows pin the order of the checks rather than a single one. The 200 with "Quota left: 0"
// has a valid answer and still fails, because the words are looked for in the whole body at any
// status. "not json" passes, since the shape of a reply is not the classifier's concern.
TEST(ClassifyChatProbeFailure, Table) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {401, "{}", "连接凭证已失效，请点「一键修复」或重新接上"},
      {402, "", "账户余额不足，请先点击左下角「去网页充值」"},
      {200, R"({"model":"m","content":[1],"note":"Quota left: 0"})",
       "账户余额不足，请先点击左下角「去网页充值」"},
      {500, "INSUFFICIENT", "账户余额不足，请先点击左下角「去网页充值」"},
      {200, "余额", "账户余额不足，请先点击左下角「去网页充值」"},
      {429, "", "当前线路暂时拥挤或上游异常，可切换到其他线路后再试"},
      {503, "", "当前线路暂时拥挤或上游异常，可切换到其他线路后再试"},
      {200, R"({"success":false,"content":[1]})", "上游模型暂时拒绝请求，可切换到其他线路后再试"},
      {200, R"({"error":{"message":"x"}})", "上游模型暂时拒绝请求，可切换到其他线路后再试"},
      {200, R"({"error":null,"content":[1]})", std::nullopt},
      {200, "not json", std::nullopt},
      {405, "", "对话测试未通过，可切换线路或点击「检查连接」排查"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifyChatProbeFailure(c.status, c.body), c.want) << c.status << " " << c.body;
}

class TestChat : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.start());
    ::setenv("RELAY_HOME", home_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("RELAY_HOME"); }

  // The lookup ignores the agent and the origin and reports an empty key as not found. The machine
  // facts are read here, in the test body, so SetUp has already set RELAY_HOME by then.
  std::shared_ptr<App> appWithKey(const std::string& key) {
    Env env;
    env.Origin = relay_.origin();
    env.HTTP = newCurlHttpClient({});
    env.Configured = [key](core::Agent, const std::string&) {
      return std::pair<std::string, bool>{key, !key.empty()};
    };
    return newApp(env, std::make_shared<const Machine>(readMachine()));
  }

  testing::FakeRelay relay_;
  ::qv::testing::TempDir dir_{"qv-chat"};
  // Members are initialised in the order they are declared, so dir_ must stay above home_, which
  // takes its path.
  std::filesystem::path home_ = dir_.path();
};

TEST_F(TestChat, ClaudeNamesTheCatalogModelAndSendsItsHeaders) {
  relay_.setCatalog("claude", "default",
                    {{"enabled", true},
                     {"version", 1},
                     {"agent", "claude"},
                     {"tier", "default"},
                     {"default_model", "claude-opus-x"},
                     {"models", {{{"id", "claude-opus-x"}}}}});
  const std::string key = relay_.keyFor("claude");
  auto app = appWithKey(key);
  auto probe = app->partsForTesting().chat.testChat(core::Agent::Claude);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->model, "claude-opus-x");
  auto sent = relay_.requestsTo("/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so this also pins the sorted keys: max_tokens, messages, model,
  // and content before role inside the message.
  EXPECT_EQ(
      sent[0].body,
      R"({"max_tokens":8,"messages":[{"content":"Reply OK","role":"user"}],"model":"claude-opus-x"})");
  EXPECT_EQ(sent[0].header("x-api-key"), key);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + key);
  EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
}

TEST_F(TestChat, Outcomes) {
  struct Case {
    const char* name;
    std::string agent;
    int status;
    std::string body;
    std::string want;  // error text, or "model:<name>" on success
  } cases[] = {
      {"claude empty content", "claude", 200, R"({"model":"x","content":[]})",
       "服务器返回了异常响应，可切换其他线路后再试"},
      {"claude no model names the sent one", "claude", 200, R"({"content":[{"type":"text"}]})",
       "model:claude-sonnet-4-5"},
      {"claude 405", "claude", 405, "", "对话测试未通过，可切换线路或点击「检查连接」排查"},
      {"codex 405", "codex", 405, "",
       "当前线路不支持 Codex Responses 接口，请切换其他线路或联系客服"},
      {"codex 404", "codex", 404, "",
       "当前线路不支持 Codex Responses 接口，请切换其他线路或联系客服"},
      {"codex text only", "codex", 200, R"({"model":"gpt-x","output":[],"output_text":"OK"})",
       "model:gpt-x"},
      {"codex blank", "codex", 200, R"({"output":[],"output_text":"  "})",
       "服务器返回了异常响应，可切换其他线路后再试"},
      {"non-json 200", "codex", 200, "<html>", "服务器返回了异常响应，可切换其他线路后再试"},
  };
  for (const auto& c : cases) {
    // The relay is shared by all the cases, so the scripts of the previous one have to go before
    // new ones are set.
    relay_.clearScripts();
    // The catalog read fails, so the fallback model is used.
    testing::Script broken;
    broken.status = 500;
    relay_.script("GET", "/api/install/catalog", broken);
    // The answer is scripted on the route the agent should use, so a request sent to the other
    // route would not get it.
    const std::string path = c.agent == "claude" ? "/v1/messages" : "/v1/responses";
    testing::Script answer;
    answer.status = c.status;
    answer.body = c.body;
    relay_.script("POST", path, answer);
    auto app = appWithKey(relay_.keyFor(c.agent));
    auto probe = app->partsForTesting().chat.testChat(core::parseAgent(c.agent).value());
    if (c.want.starts_with("model:")) {
      ASSERT_TRUE(probe) << c.name << ": " << probe.error().message();
      EXPECT_EQ("model:" + probe->model, c.want) << c.name;
    } else {
      ASSERT_FALSE(probe) << c.name;
      EXPECT_EQ(probe.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(TestChat, FailsBeforeSendingWithoutKeyOrModels) {
  // The empty key makes the lookup report nothing found, so the probe returns before it reads a
  // catalog.
  EXPECT_EQ(appWithKey("")->testChat(core::Agent::Claude).error().message(),
            "请先接上这个助手再测试对话");
  relay_.setCatalog("codex", "default",
                    {{"enabled", true},
                     {"version", 1},
                     {"agent", "codex"},
                     {"tier", "default"},
                     {"default_model", ""},
                     {"models", nlohmann::json::array()}});
  auto r = appWithKey(relay_.keyFor("codex"))->testChat(core::Agent::Codex);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "当前线路暂无授权模型，请切换线路或联系管理员");
  // The error text alone would not show when the probe stopped; the empty request list proves that
  // no message went out.
  EXPECT_TRUE(relay_.requestsTo("/v1/responses").empty());
}

TEST_F(TestChat, UnreachableService) {
  // The app takes the relay's origin while it still runs, and stopping it afterwards leaves an
  // address where nobody answers. The failed catalog read is passed over in favour of the fallback
  // model, so the text comes from the failed message itself.
  auto app = appWithKey("sk-test-key-000000");
  relay_.stop();
  EXPECT_EQ(app->partsForTesting().chat.testChat(core::Agent::Claude).error().message(),
            "暂时连不上服务器，请检查网络后再试");
}

}  // namespace
}  // namespace qv::runtime
