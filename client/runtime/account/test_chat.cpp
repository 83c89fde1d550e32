/*
 * Sends one tiny model request with the agent's stored key and turns the outcome into either the
 * answering model with the elapsed time or one Chinese sentence. testChat reads the key, lets
 * chooseModel settle the model, builds the body for the agent's route and posts it, then passes
 * status and body to classifyChatProbeFailure before it checks the shape of the reply itself. The
 * object keeps references into the FlowContext, so the context has to outlive it.
 */
#include "runtime/account/test_chat.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/strings.h"
#include "runtime/platform/machine.h"
#include "runtime/platform/platform.h"
#include "runtime/service/desktop_data.h"
#include "runtime/state/model_prefs.h"

namespace qv::runtime {
namespace {

constexpr std::size_t kReplyLimit = 65536;
constexpr auto kChatTimeout = std::chrono::seconds(25);

constexpr char kNoKey[] = "请先接上这个助手再测试对话";
constexpr char kNoModels[] = "当前线路暂无授权模型，请切换线路或联系管理员";
constexpr char kUnreachable[] = "暂时连不上服务器，请检查网络后再试";
constexpr char kOddReply[] = "服务器返回了异常响应，可切换其他线路后再试";
constexpr char kNoResponses[] = "当前线路不支持 Codex Responses 接口，请切换其他线路或联系客服";

bool blank(std::string_view s) {
  // all_of is true for an empty range, so an empty string counts as blank too. The unsigned char
  // parameter matters: isspace is undefined for the negative values that UTF-8 bytes can have as
  // plain char.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

// The first matching test wins, so their order decides the text: a 500 with the body
// "INSUFFICIENT" is reported as a balance problem, not as a crowded line. Nothing returned means a
// 200 without a refusal in it; whether it holds an answer is left to testChat.
std::optional<std::string> classifyChatProbeFailure(int status, std::string_view body) {
  const std::string text = asciiLower(body);
  if (status == 401) return "连接凭证已失效，请点「一键修复」或重新接上";
  if (status == 402 || text.find("insufficient") != std::string::npos ||
      text.find("quota") != std::string::npos || text.find("余额") != std::string::npos)
    return "账户余额不足，请先点击左下角「去网页充值」";
  if (status == 429 || status >= 500) return "当前线路暂时拥挤或上游异常，可切换到其他线路后再试";
  if (status == 200) {
    // With exceptions off, text that is not JSON parses to a discarded value, which is no object,
    // so it passes here and ends as kOddReply in testChat.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_object()) {
      auto success = doc.find("success");
      auto error = doc.find("error");
      bool refused = (success != doc.end() && success->is_boolean() && !success->get<bool>()) ||
                     (error != doc.end() && !error->is_null());
      if (refused) return "上游模型暂时拒绝请求，可切换到其他线路后再试";
    }
    return std::nullopt;
  }
  return "对话测试未通过，可切换线路或点击「检查连接」排查";
}

TestMessage::TestMessage(const FlowContext& context)
    : env_(context.env),
      origin_(context.origin()),
      paths_(context.paths),
      machine_(*context.machine) {}

Result<std::string> TestMessage::chooseModel(core::Agent agent, const std::string& key) {
  const std::string& home = paths_.Home;
  std::string model;
  switch (agent) {
    case core::Agent::Claude:
      model = "claude-sonnet-4-5";
      break;
    case core::Agent::Codex:
      model = configuredCodexModel(paths_);
      if (model.empty()) model = "gpt-5.6-sol";
      break;
  }
  // Without a client in the table there is no catalog read and the fallback stands; the client
  // testChat then builds serves the message alone.
  if (!env_.HTTP) return model;
  auto catalog = fetchDesktopCatalog(*env_.HTTP, origin_, key);
  if (!catalog || !catalog->enabled) return model;
  if (catalog->models.empty()) return fail(kNoModels);
  decorateCatalogWithPrefs(paths_, agent, *catalog, loadModelPrefs(home));
  // The first id that is not empty wins. Taking front() relies on the empty-models return above.
  for (const std::string* pick :
       {&catalog->activeModel, &catalog->defaultModel, &catalog->models.front().id}) {
    if (!pick->empty()) return *pick;
  }
  return model;
}

Result<ChatProbe> TestMessage::testChat(core::Agent agent) {
  auto [key, found] = env_.Configured(agent, origin_);
  if (!found || key.empty()) return fail(kNoKey);

  QV_ASSIGN_OR_RETURN(std::string model, chooseModel(agent, key));
  // The clock starts after chooseModel, so the catalog read does not count towards the reported
  // time.
  const auto started = std::chrono::steady_clock::now();

  std::shared_ptr<HttpClient> http = env_.HTTP;
  if (!http) {
    CurlHttpOptions options;
    options.timeout = kChatTimeout;
    options.proxy = machine_.proxy;
    http = newCurlHttpClient(options);
  }

  // Claude Code speaks the messages route, Codex the responses route.
  bool messages = false;
  switch (agent) {
    case core::Agent::Claude:
      messages = true;
      break;
    case core::Agent::Codex:
      messages = false;
      break;
  }
  HttpRequest req;
  req.method = "POST";
  req.maxBody = kReplyLimit;
  req.allowPartialBody = true;
  req.minTimeout = kChatTimeout;
  req.headers.emplace_back("Content-Type", "application/json");
  // nlohmann's object keeps its keys sorted, which is the body form the
  // service expects.
  nlohmann::json body;
  if (messages) {
    req.url = origin_ + "/v1/messages";
    body["max_tokens"] = 8;
    body["messages"] = nlohmann::json::array({{{"content", "Reply OK"}, {"role", "user"}}});
    body["model"] = model;
    req.headers.emplace_back("x-api-key", key);
    req.headers.emplace_back("Authorization", "Bearer " + key);
    req.headers.emplace_back("anthropic-version", "2023-06-01");
  } else {
    req.url = origin_ + "/v1/responses";
    body["input"] = "Reply OK";
    body["max_output_tokens"] = 16;
    body["model"] = model;
    req.headers.emplace_back("Authorization", "Bearer " + key);
  }
  req.body = body.dump();

  auto resp = http->send(req);
  if (!resp) return fail(kUnreachable);
  // This has to precede the classifier, which would give 404 and 405 its general closing text, as
  // it does for Claude.
  if (!messages && (resp->status == 404 || resp->status == 405)) return fail(kNoResponses);
  if (auto failure = classifyChatProbeFailure(resp->status, resp->body)) return fail(*failure);

  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  std::string answered;
  bool good = false;
  if (doc.is_object()) {
    auto m = doc.find("model");
    if (m != doc.end() && m->is_string()) answered = m->get<std::string>();
    bool modelOk = m == doc.end() || m->is_null() || m->is_string();
    if (messages) {
      auto content = doc.find("content");
      good = modelOk && content != doc.end() && content->is_array() && !content->empty();
    } else {
      auto output = doc.find("output");
      auto text = doc.find("output_text");
      // Either field may be missing or null, but a wrong type spoils the reply, and one of them
      // must hold something: an empty output with output_text "OK" passes, with "  " it fails.
      bool outputOk = output == doc.end() || output->is_null() || output->is_array();
      bool textOk = text == doc.end() || text->is_null() || text->is_string();
      bool hasOutput = output != doc.end() && output->is_array() && !output->empty();
      bool hasText = text != doc.end() && text->is_string() && !blank(text->get<std::string>());
      good = modelOk && outputOk && textOk && (hasOutput || hasText);
    }
  }
  if (!good) return fail(kOddReply);

  ChatProbe probe;
  // A reply that names no model is credited to the model that was asked for.
  probe.model = answered.empty() ? model : answered;
  probe.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return probe;
}

}  // namespace qv::runtime
