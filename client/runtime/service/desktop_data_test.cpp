/*
 * Pins down the account calls from the outside: most tests script one HTTP answer, run a call and
 * compare both the decoded result and the request that was recorded. The tables pair a status and
 * a body with the expected outcome, error or text, so they state how each call ranks transport
 * failure, status, the success flag and the payload. The balance wording is checked as a pure
 * function first, then again through the replies that feed it. The last test repeats the calls
 * against a loopback relay, where the real client, the route and the body limit take part.
 */
#include "runtime/service/desktop_data.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/service/service_errors.h"
#include "runtime/service/settings.h"
#include "testing/fake_relay.h"

namespace qv::runtime {
namespace {

// Answers every request with one scripted response (or a transport failure)
// and keeps what was sent, so the tables below can check both directions.
class ScriptedHttp : public HttpClient {
 public:
  // Starts empty, so a test that never calls answer() gets a failing transport. The tables rely on
  // this for their rows without a status.
  std::optional<HttpResponse> reply;  // none: transport failure
  // Filled before the outcome is chosen, so a request that failed in transport can still be
  // inspected.
  std::vector<HttpRequest> sent;

  // The answer stays in force for later calls until the next answer() replaces it. The reply
  // carries no headers, so results can rest on status and body alone.
  void answer(int status, std::string body) { reply = HttpResponse{status, {}, std::move(body)}; }

  // Hands out a copy of the scripted reply, so repeated calls see the same body. The stop token is
  // ignored because nothing here blocks.
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token) override {
    sent.push_back(request);
    if (!reply) return fail("connection refused");
    return *reply;
  }

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : sent.back().headers)
      if (k == name) return v;
    return "<none>";
  }
};

// With ScriptedHttp nothing is dialled here; the value serves as the prefix the expected URLs are
// built from.
const std::string kOrigin = "http://127.0.0.1:1";
// The two wordings differ in the support flag and in the last field. kNoSupport leaves that one
// empty to reach the fallback tail, as the row for -3 shows.
const BalanceWording kSupport{true, "联系客服续上后先扣", "续上后先扣"};
const BalanceWording kNoSupport{false, "联系客服续上后先扣", ""};

TEST(BalanceView, AmountsAndFlags) {
  struct Case {
    double amount;
    bool low;
    // A reference is enough because both wordings are namespace constants that outlive the table.
    const BalanceWording& wording;
    std::string text;
    bool wantLow;
    std::string hint;
    bool red;
  };
  // Sign and thresholds follow the amount rounded to cents: -0.004 becomes 0.00 and reads as used
  // up, while -0.006 becomes a debt of 0.01. Likewise 9.996 shows 10.00 and is not low, but 9.995,
  // stored as slightly less than that, shows 9.99 and is. In the first row the service's flag
  // alone sets low at 25, and the hint stays empty because the amount is not small.
  const Case cases[] = {
      {25, true, kSupport, "余额 ¥25.00", true, "", false},
      {25, false, kSupport, "余额 ¥25.00", false, "", false},
      {5, false, kSupport, "余额 ¥5.00", true, "余额快用完了，联系客服续上", false},
      {5, false, kNoSupport, "余额 ¥5.00", true, "余额快用完了，记得续费", false},
      {9.996, false, kSupport, "余额 ¥10.00", false, "", false},
      {9.995, false, kSupport, "余额 ¥9.99", true, "余额快用完了，联系客服续上", false},
      {0, false, kSupport, "余额 ¥0.00", true, "余额用完了，联系客服续上", true},
      {0.004, false, kNoSupport, "余额 ¥0.00", true, "余额用完了，开通续费后再用", true},
      {-0.004, false, kSupport, "余额 ¥0.00", true, "余额用完了，联系客服续上", true},
      {-0.006, false, kSupport, "欠 ¥0.01，联系客服续上后先扣", true, "", true},
      {-12.345, false, kSupport, "欠 ¥12.35，联系客服续上后先扣", true, "", true},
      // Without support and without an off-wording the built-in tail stands in.
      {-3, false, kNoSupport, "欠 ¥3.00，续上后先扣", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    // The flag comes before the amount, the reverse of the table's order. Both convert to each
    // other implicitly, so swapped arguments would still compile.
    Balance b = balanceView(c.low, c.amount, c.wording);
    EXPECT_EQ(b.text, c.text);
    EXPECT_EQ(b.low, c.wantLow);
    EXPECT_EQ(b.hint, c.hint);
    EXPECT_EQ(b.red, c.red);
  }
}

TEST(BalanceRead, StatusAndFlagTable) {
  struct Case {
    std::string name;
    std::optional<int> status;  // none: transport failure
    std::string body;
    BalanceOutcome outcome;
    // Kept apart from the outcome because an Ok read may have no balance text, as in the rows with
    // a null, empty, absent or NaN amount.
    std::optional<std::string> text;  // balance text, none: no balance
    bool meta;
  };
  // A complete reply with the amount as a string. It is reused under status 500, to show that a
  // good body doesn't rescue a bad status, and with trailing text, to show that decoding stops
  // after the first JSON value.
  const std::string okBody =
      R"({"success":true,"data":{"balance_cny":"12.5","tier":"fast","tiers":[{"name":"fast","label":"快"}]}})";
  // A 503 counts as Ok and puts the service's trimmed message, or a fixed text when that is blank
  // or unreadable, where the balance would stand. It brings no meta, which separates it from a
  // real reading. For 401 and 403 the body's flags pick Stopped or Disabled, and Expired is the
  // fallback.
  const Case cases[] = {
      {"transport", std::nullopt, "", BalanceOutcome::Offline, std::nullopt, false},
      {"401 stopped", 401, R"({"stopped":true})", BalanceOutcome::Stopped, std::nullopt, false},
      {"401 plain", 401, R"({"success":false})", BalanceOutcome::Expired, std::nullopt, false},
      {"403 disabled", 403, R"({"account_disabled":true})", BalanceOutcome::Disabled, std::nullopt,
       false},
      {"403 not json", 403, "nope", BalanceOutcome::Expired, std::nullopt, false},
      {"503 empty message", 503, R"({"message":"  "})", BalanceOutcome::Ok,
       "暂时读不到余额，过一会儿再试。", false},
      {"503 message", 503, R"({"message":" 维护中 "})", BalanceOutcome::Ok, "维护中", false},
      {"503 not json", 503, "<html>", BalanceOutcome::Ok, "暂时读不到余额，过一会儿再试。", false},
      {"500", 500, okBody, BalanceOutcome::Offline, std::nullopt, false},
      {"200 success false", 200, R"({"success":false,"data":{"balance_cny":5}})",
       BalanceOutcome::Offline, std::nullopt, false},
      {"200 not json", 200, "{", BalanceOutcome::Offline, std::nullopt, false},
      {"200 wrong type", 200, R"({"success":true,"data":{"tier":7}})", BalanceOutcome::Offline,
       std::nullopt, false},
      {"200 number", 200, R"({"success":true,"data":{"balance_cny":25,"balance_low":true}})",
       BalanceOutcome::Ok, "余额 ¥25.00", true},
      {"200 string", 200, okBody, BalanceOutcome::Ok, "余额 ¥12.50", true},
      {"200 negative string", 200, R"({"success":true,"data":{"balance_cny":"-2.5"}})",
       BalanceOutcome::Ok, "欠 ¥2.50，联系客服续上后先扣", true},
      {"200 null amount", 200, R"({"success":true,"data":{"balance_cny":null}})",
       BalanceOutcome::Ok, std::nullopt, true},
      {"200 empty string", 200, R"({"success":true,"data":{"balance_cny":""}})", BalanceOutcome::Ok,
       std::nullopt, true},
      {"200 absent amount", 200, R"({"success":true,"data":{}})", BalanceOutcome::Ok, std::nullopt,
       true},
      {"200 NaN text", 200, R"({"success":true,"data":{"balance_cny":"NaN"}})", BalanceOutcome::Ok,
       std::nullopt, true},
      {"200 trailing data", 200, okBody + "garbage", BalanceOutcome::Ok, "余额 ¥12.50", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    if (c.status) http.answer(*c.status, c.body);
    BalanceReading r = fetchBalanceAndTier(http, kOrigin, "key-1", kSupport);
    EXPECT_EQ(r.outcome, c.outcome);
    // Must be an ASSERT: it leaves the test before the dereference below when a balance was
    // expected but is missing. The price is that the remaining rows are then not run.
    ASSERT_EQ(r.balance.has_value(), c.text.has_value());
    if (c.text) {
      EXPECT_EQ(r.balance->text, *c.text);
    }
    EXPECT_EQ(r.meta.has_value(), c.meta);
    // One request per read, also for the transport failure and the 503, so a retry added inside
    // the call would fail here.
    ASSERT_EQ(http.sent.size(), 1u);
    EXPECT_EQ(http.sent[0].method, "GET");
    EXPECT_EQ(http.sent[0].url, kOrigin + "/api/install/balance");
    EXPECT_EQ(http.header("Authorization"), "Bearer key-1");
  }
}

TEST(BalanceRead, AccountDataOfOkReply) {
  struct Case {
    std::string name;
    std::string data;
    std::string label;
    std::optional<WorkspaceInfo> workspace;
    std::optional<TodayUsageSummary> today;
  };
  // Text fields are expected trimmed. Zero counts with a blank cost give no summary at all,
  // whereas one nonzero count is enough to keep it and fills the cost with "0.00". The count of
  // 5000000000 does not fit 32 bits, so narrowing would show.
  const Case cases[] = {
      {"full",
       R"({"account_label":" 小王 ","workspace":{"kind":" team ","label":" 研发 ","team_id":42},
           "today_cost_cny":" 1.20 ","today_requests":3,"today_tokens":5000000000})",
       "小王", WorkspaceInfo{"team", "研发", 42}, TodayUsageSummary{"1.20", 3, 5000000000}},
      {"blank workspace label is dropped",
       R"({"workspace":{"kind":"team","label":"  ","team_id":1},"today_requests":0,"today_tokens":0,"today_cost_cny":""})",
       "", std::nullopt, std::nullopt},
      {"counts without cost", R"({"today_tokens":7})", "", std::nullopt,
       TodayUsageSummary{"0.00", 0, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    // Each row supplies just the inner data object; the success envelope is closed around it here.
    http.answer(200, R"({"success":true,"data":)" + c.data + "}");
    BalanceReading r = fetchBalanceAndTier(http, kOrigin, "", kSupport);
    ASSERT_EQ(r.outcome, BalanceOutcome::Ok);
    ASSERT_TRUE(r.meta);
    EXPECT_EQ(r.meta->accountLabel, c.label);
    ASSERT_EQ(r.meta->workspace.has_value(), c.workspace.has_value());
    if (c.workspace) {
      EXPECT_EQ(r.meta->workspace->kind, c.workspace->kind);
      EXPECT_EQ(r.meta->workspace->label, c.workspace->label);
      EXPECT_EQ(r.meta->workspace->teamId, c.workspace->teamId);
    }
    ASSERT_EQ(r.meta->today.has_value(), c.today.has_value());
    if (c.today) {
      EXPECT_EQ(r.meta->today->costCny, c.today->costCny);
      EXPECT_EQ(r.meta->today->requests, c.today->requests);
      EXPECT_EQ(r.meta->today->tokens, c.today->tokens);
    }
    // An empty credential still travels as a Bearer header.
    EXPECT_EQ(http.header("Authorization"), "Bearer ");
  }
}

TEST(Usage, RangeNormalisation) {
  // Case and surrounding blanks are forgiven, while an unknown range such as "1y" falls back to
  // "24h" instead of being refused.
  const std::pair<std::string, std::string> cases[] = {
      {" 7D ", "7d"}, {"30d", "30d"}, {"90D", "90d"}, {"24h", "24h"}, {"1y", "24h"}, {"", "24h"}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalizeUsageRange(in), want) << in;
    ScriptedHttp http;
    // The reply's content doesn't matter here, since the check is on the URL. A failing status
    // ends the call without a usage body to decode.
    http.answer(500, "");
    (void)fetchUsage(http, kOrigin, "k", in);
    // at() throws if nothing was sent, which fails the test where an index would be undefined
    // behaviour.
    EXPECT_EQ(http.sent.at(0).url, kOrigin + "/api/install/usage?range=" + want);
  }
}

TEST(Usage, StatusTable) {
  struct Case {
    std::optional<int> status;
    std::string body;
    std::string error;  // empty: success
  };
  // Refused credentials get their own text, other bad statuses share one, and a 200 that can't be
  // decoded gets a third. The last row succeeds with nearly empty data, which fixes the defaults
  // checked below.
  const Case cases[] = {
      {std::nullopt, "", "暂时连不上服务器，没能读取用量记录"},
      {401, "", "连接凭证已失效，请回首页重新接上后再看用量"},
      {403, "", "连接凭证已失效，请回首页重新接上后再看用量"},
      {404, "", "暂时读不到用量记录，请稍后再试"},
      {502, "", "暂时读不到用量记录，请稍后再试"},
      {200, "not json", "用量数据格式异常，请稍后再试"},
      {200, R"({"success":false,"data":{}})", "用量数据格式异常，请稍后再试"},
      {200, R"({"success":true,"data":{"requests":"many"}})", "用量数据格式异常，请稍后再试"},
      {200, R"({"success":true,"data":{"range":"30D"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedHttp http;
    if (c.status) http.answer(*c.status, c.body);
    auto r = fetchUsage(http, kOrigin, "k", "30d");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The reply said "30D", so the snapshot is expected to hold the normalised spelling.
      EXPECT_EQ(r->range, "30d");
      EXPECT_EQ(r->costCny, "0.00");
      EXPECT_TRUE(r->heatmap.empty());
      EXPECT_TRUE(r->logs.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Usage, SnapshotKeepsReplyValuesAndOrder) {
  ScriptedHttp http;
  // Several numbers exceed 32 bits, and the heatmap runs from the later day to the earlier one, so
  // narrowing or sorting would change the output.
  http.answer(200, R"({"success":true,"data":{"range":"7d","cost_cny":" 3.5 ","requests":2,
    "tokens":9000000000,"prompt_tokens":10,"completion_tokens":20,
    "heatmap":[{"date":"2026-12-01","requests":1,"tokens":5,"cost_cny":"0.1"},
               {"date":"2026-11-30","requests":0,"tokens":0,"cost_cny":"0"}],
    "logs":[{"id":9,"created_at":1765000000123,"model":"m1","prompt_tokens":1,
             "completion_tokens":2,"cost_cny":" 0.01","use_time_ms":300}]}})");
  auto r = fetchUsage(http, kOrigin, "k", "7d");
  ASSERT_TRUE(r);
  // Comparing the whole text also fixes key order and the camelCase names. The total cost loses
  // its blanks, but the log row's " 0.01" keeps its leading one: only the former is trimmed.
  EXPECT_EQ(toJson(*r),
            R"({"range":"7d","costCny":"3.5","requests":2,"tokens":9000000000,"promptTokens":10,)"
            R"("completionTokens":20,"heatmap":[{"date":"2026-12-01","requests":1,"tokens":5,)"
            R"("costCny":"0.1"},{"date":"2026-11-30","requests":0,"tokens":0,"costCny":"0"}],)"
            R"("logs":[{"id":9,"createdAt":1765000000123,"model":"m1","promptTokens":1,)"
            R"("completionTokens":2,"costCny":" 0.01","useTimeMs":300}]})");
}

TEST(TierSwitch, ReplyTable) {
  struct Case {
    std::string name;
    std::optional<int> status;
    std::string body;
    bool ok;
    std::string text;  // label or error text
  };
  // The label is found by the tier's name, not by position: "pro" is second in its list and yields
  // "均衡". A message from a 400 is passed on trimmed, while one from a 502 is replaced by the fixed
  // text.
  const Case cases[] = {
      {"transport", std::nullopt, "", false, "没能连上服务器，线路没有改动，请稍后重试"},
      {"label of the new tier", 200,
       R"({"success":true,"data":{"tier":"pro","tiers":[{"name":"basic","label":"省钱"},{"name":"pro","label":"均衡"}]}})",
       true, "均衡"},
      {"empty label gives the request", 200,
       R"({"success":true,"data":{"tier":"pro","tiers":[{"name":"pro","label":""}]}})", true,
       "pro"},
      {"400 with message", 400, R"({"success":false,"message":" 线路不存在 "})", false,
       "线路不存在"},
      {"502 with message", 502, R"({"success":false,"message":"网关错误"})", false,
       "没换成，还是原来的线路"},
      {"200 success false without message", 200, R"({"success":false})", false,
       "没换成，还是原来的线路"},
      {"200 not json", 200, "oops", false, "没换成，还是原来的线路"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    if (c.status) http.answer(*c.status, c.body);
    auto r = requestTierSwitch(http, kOrigin, "relay-key", "pro");
    ASSERT_EQ(r.has_value(), c.ok);
    // The ASSERT above guarantees that the side chosen here exists, value or error.
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.text);
    ASSERT_EQ(http.sent.size(), 1u);
    EXPECT_EQ(http.sent[0].method, "PUT");
    EXPECT_EQ(http.sent[0].url, kOrigin + "/api/install/tier");
    // The exact text matters: the tier travels under the key "group".
    EXPECT_EQ(http.sent[0].body, R"({"group":"pro"})");
    EXPECT_EQ(http.header("Content-Type"), "application/json");
    EXPECT_EQ(http.header("Authorization"), "Bearer relay-key");
  }
}

TEST(Catalog, ReplyTable) {
  struct Case {
    std::string name;
    std::optional<int> status;
    std::string body;
    // Points at the sentinel itself, so a row names the error kind and not its wording.
    const Sentinel* kind;  // null: success
  };
  // An enabled catalog must bring a list of models. An empty list satisfies that, while an absent
  // or null one is an error; a disabled catalog may leave it out.
  const Case cases[] = {
      {"transport", std::nullopt, "", &errNetwork},
      {"401", 401, "", &errExpired},
      {"403", 403, "", &errExpired},
      {"429", 429, "", &errOther},
      {"503", 503, "", &errOther},
      {"not json", 200, "<html>", &errOther},
      {"success false", 200, R"({"success":false,"data":{"enabled":false}})", &errOther},
      {"no data", 200, R"({"success":true})", &errOther},
      {"enabled without models", 200, R"({"success":true,"data":{"enabled":true}})", &errOther},
      {"enabled with null models", 200, R"({"success":true,"data":{"enabled":true,"models":null}})",
       &errOther},
      {"bad model entry", 200, R"({"success":true,"data":{"enabled":true,"models":[{"id":1}]}})",
       &errOther},
      {"disabled without models", 200, R"({"success":true,"data":{"enabled":false}})", nullptr},
      {"enabled with empty models", 200, R"({"success":true,"data":{"enabled":true,"models":[]}})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    if (c.status) http.answer(*c.status, c.body);
    auto r = fetchDesktopCatalog(http, kOrigin, "relay-key");
    if (c.kind) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(*c.kind)) << r.error().message();
    } else {
      EXPECT_TRUE(r);
    }
    EXPECT_EQ(http.sent.at(0).url, kOrigin + "/api/install/catalog");
    EXPECT_EQ(http.header("Authorization"), "Bearer relay-key");
  }
}

TEST(Catalog, DecodedAndRepublished) {
  ScriptedHttp http;
  // Holds a key the decoder doesn't know and a second model with nothing but an id, to exercise
  // skipping on input and omission on output.
  http.answer(200, R"({"success":true,"data":{"enabled":true,"version":12345678901,"agent":"claude",
    "tier":"pro","default_model":"claude-x","unknown":1,
    "claude_slots":{"primary":"claude-x","sonnet":"s","opus":"o","haiku":"h"},
    "cn_alternatives":[{"id":"kimi","is_cn_alternative":true}],
    "models":[{"id":"claude-x","display_name":"X","context_window":200000,"visibility":"hide",
               "is_latest":true,"role_label":"主力"},{"id":"kimi"}]}})");
  auto r = fetchDesktopCatalog(http, kOrigin, "k");
  ASSERT_TRUE(r);
  // The unknown key is gone, and "kimi" is written with its id alone, so fields the service left
  // out don't reappear as empty strings, zeros or false.
  EXPECT_EQ(toJson(*r),
            R"({"enabled":true,"version":12345678901,"agent":"claude","tier":"pro",)"
            R"("default_model":"claude-x","claude_slots":{"primary":"claude-x","sonnet":"s",)"
            R"("opus":"o","haiku":"h"},"cn_alternatives":[{"id":"kimi","is_cn_alternative":true}],)"
            R"("models":[{"id":"claude-x","display_name":"X","context_window":200000,)"
            R"("visibility":"hide","is_latest":true,"role_label":"主力"},{"id":"kimi"}]})");
}

TEST(SiteStatus, SupportEmail) {
  struct Case {
    std::optional<int> status;
    std::string body;
    // An empty address is still a reported value and differs from none, which stands for a failed
    // call or a null or absent field.
    std::optional<std::string> email;
  };
  const Case cases[] = {
      {std::nullopt, "", std::nullopt},
      {500, R"({"success":true,"data":{"relay_support_email":"a@b"}})", std::nullopt},
      {200, R"({"success":false,"data":{"relay_support_email":"a@b"}})", std::nullopt},
      {200, R"({"success":true,"data":{"relay_support_email":null}})", std::nullopt},
      {200, R"({"success":true,"data":{}})", std::nullopt},
      {200, R"({"success":true,"data":{"relay_support_email":" a@b "}})", " a@b "},
      {200, R"({"success":true,"data":{"relay_support_email":""}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedHttp http;
    if (c.status) http.answer(*c.status, c.body);
    EXPECT_EQ(fetchSiteStatus(http, kOrigin), c.email);
    EXPECT_EQ(http.sent.at(0).url, kOrigin + "/api/status");
    // The status call must not carry a credential, hence the marker for a missing header.
    EXPECT_EQ(http.header("Authorization"), "<none>");
  }
}

TEST(Replies, OverLongBodyIsCutBeforeDecoding) {
  // Blanks before a JSON value are legal, so without the cut this body would decode to a valid
  // disabled catalog. Cutting at 262144 bytes leaves nothing but the padding, and that is what
  // makes decoding fail.
  std::string pad(kCatalogReplyLimit, ' ');
  ScriptedHttp http;
  http.answer(200, pad + R"({"success":true,"data":{"enabled":false}})");
  auto r = fetchDesktopCatalog(http, kOrigin, "k");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errOther));
}

}  // namespace
}  // namespace qv::runtime

namespace qv::runtime {
namespace {

TEST(BalanceView, ShippedWordingAndServiceEmail) {
  SupportContact contact;
  // The shipped settings offer support through the QQ number.
  EXPECT_EQ(balanceView(false, -1, currentBalanceWording(contact)).text,
            "欠 ¥1.00，" + embeddedSettings().debtPrompt);
  ScriptedHttp http;
  http.answer(200, R"({"success":true,"data":{"relay_support_email":" help@example.com "}})");
  // The call passes the address on with its blanks; the contact is expected to give it back
  // trimmed.
  refreshSiteStatus(http, kOrigin, contact);
  EXPECT_EQ(contact.email(), "help@example.com");
  // A null address must not erase the one learned before, so the same contact is used for both
  // rounds.
  http.answer(200, R"({"success":true,"data":{"relay_support_email":null}})");
  refreshSiteStatus(http, kOrigin, contact);
  EXPECT_EQ(contact.email(), "help@example.com");
}

}  // namespace
}  // namespace qv::runtime

namespace qv::runtime {
namespace {

// The same calls over a real loopback connection to the fake service.
TEST(AccountCallsOverTheWire, AgainstFakeRelay) {
  // Declared before the client, so it is destroyed after it. It has to be started before its
  // origin is used to configure the client and build URLs.
  qv::testing::FakeRelay relay;
  ASSERT_TRUE(relay.start());
  auto http = newCurlHttpClient({.redirectOrigin = relay.origin()});
  const std::string key = relay.keyFor("claude");

  auto catalog = fetchDesktopCatalog(*http, relay.origin(), key);
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(catalog->agent, "claude");
  EXPECT_FALSE(catalog->models.empty());
  // A key the relay doesn't know must surface as errExpired, the kind the table expects for 401
  // and 403.
  auto refused = fetchDesktopCatalog(*http, relay.origin(), "not-a-key");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errExpired));

  BalanceReading b = fetchBalanceAndTier(*http, relay.origin(), key, kSupport);
  ASSERT_EQ(b.outcome, BalanceOutcome::Ok);
  ASSERT_TRUE(b.balance);
  EXPECT_EQ(b.balance->text, "余额 ¥88.50");
  ASSERT_TRUE(b.meta);
  EXPECT_EQ(b.meta->accountLabel, "演示账户");
  // Read before the tier switch below, so the expected "default" doesn't depend on what the relay
  // does with that switch.
  EXPECT_EQ(b.tier, "default");
  EXPECT_EQ(b.tiers.size(), 2u);
  // The client credential of the account reads the same wallet.
  EXPECT_EQ(fetchBalanceAndTier(*http, relay.origin(), relay.clientAuthFor(), kSupport).outcome,
            BalanceOutcome::Ok);

  auto usage = fetchUsage(*http, relay.origin(), key, " 7D ");
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(usage->range, "7d");
  // Checks the range as the relay received it: " 7D " has become "7d" by the time it is on the
  // wire.
  EXPECT_EQ(relay.requestsTo("/api/install/usage").back().query, "range=7d");

  auto label = requestTierSwitch(*http, relay.origin(), key, "fast");
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(*label, "高速线路");
  auto unknown = requestTierSwitch(*http, relay.origin(), key, "nope");
  ASSERT_FALSE(unknown);
  // This is neither of the fixed texts in the tier table, so the relay's own message reached the
  // caller.
  EXPECT_EQ(unknown.error().message(), "没有这条线路");

  EXPECT_EQ(fetchSiteStatus(*http, relay.origin()), "support@relay.example");

  // A reply longer than the limit is cut and then fails to decode.
  qv::testing::Script longer;
  // Ten bytes over the limit are enough to force the cut.
  longer.overlong = kCatalogReplyLimit + 10;
  // Comes after the successful catalog read because it changes what that route answers from here
  // on.
  relay.script("GET", "/api/install/catalog", longer);
  auto cut = fetchDesktopCatalog(*http, relay.origin(), key);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(errOther));
}

}  // namespace
}  // namespace qv::runtime
