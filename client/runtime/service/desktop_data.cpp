#include "runtime/service/desktop_data.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "base/strings.h"
#include "runtime/service/service_errors.h"
#include "runtime/service/settings.h"

namespace qv::runtime {

using nlohmann::json;

namespace {

// Reads typed members of a service object the way the service's replies are
// meant: unknown keys are ignored, a missing key or null leaves the default,
// and a value of the wrong type marks the whole decode as failed while the
// other members are still read.
class Fields {
 public:
  explicit Fields(const json* obj) : obj_(obj && obj->is_object() ? obj : nullptr) {
    if (obj && !obj->is_null() && !obj->is_object()) ok_ = false;
  }

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

  const json* find(const char* key) const {
    if (!obj_) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::string str(const char* key) {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) {
      ok_ = false;
      return {};
    }
    return v->get<std::string>();
  }

  bool boolean(const char* key) {
    const json* v = find(key);
    if (!v) return false;
    if (!v->is_boolean()) {
      ok_ = false;
      return false;
    }
    return v->get<bool>();
  }

  std::int64_t integer(const char* key) {
    const json* v = find(key);
    if (!v) return 0;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
    }
    ok_ = false;
    return 0;
  }

  // The member when it is an object (null and absent give none).
  const json* object(const char* key) {
    const json* v = find(key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      ok_ = false;
      return nullptr;
    }
    return v;
  }

  // The member when it is a list (null and absent give none).
  const json* list(const char* key) {
    const json* v = find(key);
    if (!v) return nullptr;
    if (!v->is_array()) {
      ok_ = false;
      return nullptr;
    }
    return v;
  }

 private:
  const json* obj_;
  bool ok_ = true;
};

DesktopCatalogModel readModel(const json& v, bool& ok) {
  Fields f(&v);
  DesktopCatalogModel m;
  m.id = f.str("id");
  m.displayName = f.str("display_name");
  m.vendor = f.str("vendor");
  m.contextWindow = f.integer("context_window");
  m.visibility = f.str("visibility");
  m.isLatest = f.boolean("is_latest");
  m.isRecommended = f.boolean("is_recommended");
  m.isCnAlternative = f.boolean("is_cn_alternative");
  m.roleLabel = f.str("role_label");
  if (!f.ok() || !v.is_object()) ok = false;
  return m;
}

std::vector<DesktopCatalogModel> readModels(const json* list, bool& ok) {
  std::vector<DesktopCatalogModel> out;
  if (!list) return out;
  for (const auto& e : *list) {
    if (e.is_null()) {
      out.push_back({});
      continue;
    }
    out.push_back(readModel(e, ok));
  }
  return out;
}

std::vector<TierOption> readTiers(const json* list, bool& ok) {
  std::vector<TierOption> out;
  if (!list) return out;
  for (const auto& e : *list) {
    Fields f(&e);
    TierOption t;
    t.name = f.str("name");
    t.label = f.str("label");
    t.recommended = f.boolean("recommended");
    if (!f.ok()) ok = false;
    out.push_back(std::move(t));
  }
  return out;
}

HttpRequest serviceGet(const std::string& origin, const std::string& path,
                       const std::string* bearer, std::size_t limit) {
  HttpRequest req;
  req.method = "GET";
  req.url = origin + path;
  // Bytes past the limit are not read; what was read then fails to decode.
  req.maxBody = limit;
  req.allowPartialBody = true;
  if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);
  return req;
}

// The amount of a balance reply: the raw JSON text with its quotes stripped,
// read as a finite 64-bit float.
std::optional<double> parseAmount(const json* v) {
  if (!v) return std::nullopt;
  std::string raw;
  if (v->is_string())
    raw = v->get<std::string>();
  else if (v->is_number())
    raw = v->dump();
  else
    return std::nullopt;
  while (!raw.empty() && raw.front() == '"') raw.erase(raw.begin());
  while (!raw.empty() && raw.back() == '"') raw.pop_back();
  if (raw.empty() || std::isspace(static_cast<unsigned char>(raw.front()))) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(raw.c_str(), &end);
  if (end != raw.c_str() + raw.size()) return std::nullopt;
  // A balance of infinity or NaN is no amount at all; show no balance rather
  // than a nonsense text.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::string formatYuan(const char* format, double v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON of the records

void writeJson(JsonWriter& w, const TierOption& v) {
  w.beginObject()
      .field("name", v.name)
      .field("label", v.label)
      .fieldIfTrue("recommended", v.recommended)
      .endObject();
}

void writeJson(JsonWriter& w, const WorkspaceInfo& v) {
  w.beginObject()
      .field("kind", v.kind)
      .field("label", v.label)
      .fieldIfNotZero("teamId", v.teamId)
      .endObject();
}

void writeJson(JsonWriter& w, const TodayUsageSummary& v) {
  w.beginObject()
      .field("costCny", v.costCny)
      .field("requests", v.requests)
      .field("tokens", v.tokens)
      .endObject();
}

void writeJson(JsonWriter& w, const Balance& v) {
  w.beginObject()
      .field("text", v.text)
      .field("low", v.low)
      .fieldIfNotEmpty("hint", v.hint)
      .fieldIfTrue("red", v.red)
      .endObject();
}

void writeJson(JsonWriter& w, const UsageHeatmapDay& v) {
  w.beginObject()
      .field("date", v.date)
      .field("requests", v.requests)
      .field("tokens", v.tokens)
      .field("costCny", v.costCny)
      .endObject();
}

void writeJson(JsonWriter& w, const UsageLogRow& v) {
  w.beginObject()
      .field("id", v.id)
      .field("createdAt", v.createdAt)
      .field("model", v.model)
      .field("promptTokens", v.promptTokens)
      .field("completionTokens", v.completionTokens)
      .field("costCny", v.costCny)
      .field("useTimeMs", v.useTimeMs)
      .endObject();
}

void writeJson(JsonWriter& w, const UsageSnapshot& v) {
  w.beginObject()
      .field("range", v.range)
      .field("costCny", v.costCny)
      .field("requests", v.requests)
      .field("tokens", v.tokens)
      .field("promptTokens", v.promptTokens)
      .field("completionTokens", v.completionTokens)
      .recordList("heatmap", v.heatmap)
      .recordList("logs", v.logs)
      .endObject();
}

// ---------------------------------------------------------------------------
// Decoding

Result<json> decodeFirstJsonValue(std::string_view body, std::size_t limit) {
  if (body.size() > limit) body = body.substr(0, limit);
  // The stream form of the parser stops after the first complete value and
  // leaves whatever follows unread, which is what the service replies need.
  std::istringstream in{std::string(body)};
  json j;
  try {
    in >> j;
  } catch (const json::exception&) {
    return fail("bad json reply");
  }
  return j;
}

Result<DesktopCatalogPayload> decodeCatalog(const json& data, bool* modelsPresent) {
  if (!data.is_object()) return fail("bad catalog");
  Fields f(&data);
  bool ok = true;
  DesktopCatalogPayload c;
  c.enabled = f.boolean("enabled");
  c.source = f.str("source");
  c.version = f.integer("version");
  c.agent = f.str("agent");
  c.tier = f.str("tier");
  c.defaultModel = f.str("default_model");
  c.activeModel = f.str("active_model");
  c.claudeMode = f.str("claude_mode");
  if (const json* slots = f.object("claude_slots")) {
    Fields s(slots);
    ClaudeSlots cs;
    cs.primary = s.str("primary");
    cs.sonnet = s.str("sonnet");
    cs.opus = s.str("opus");
    cs.haiku = s.str("haiku");
    if (!s.ok()) ok = false;
    c.claudeSlots = std::move(cs);
  }
  c.cnAlternatives = readModels(f.list("cn_alternatives"), ok);
  const json* models = f.list("models");
  c.models = readModels(models, ok);
  if (modelsPresent) *modelsPresent = models != nullptr;
  if (!f.ok() || !ok) return fail("bad catalog");
  return c;
}

// ---------------------------------------------------------------------------
// Balance text

Balance balanceView(bool low, double amount, const BalanceWording& wording) {
  double cents = std::round(amount * 100) / 100;
  Balance b;
  if (cents < 0) {
    std::string tail = wording.hasSupport ? wording.debtPrompt : wording.debtPromptOff;
    if (tail.empty()) tail = "续上后先扣";
    b.text = formatYuan("欠 ¥%.2f，", -cents) + tail;
    b.low = true;
    b.red = true;
  } else if (cents == 0) {
    b.text = "余额 ¥0.00";
    b.low = true;
    b.red = true;
    b.hint = wording.hasSupport ? "余额用完了，联系客服续上" : "余额用完了，开通续费后再用";
  } else if (cents < 10) {
    b.text = formatYuan("余额 ¥%.2f", cents);
    b.low = true;
    b.hint = wording.hasSupport ? "余额快用完了，联系客服续上" : "余额快用完了，记得续费";
  } else {
    b.text = formatYuan("余额 ¥%.2f", cents);
    b.low = low;
  }
  return b;
}

BalanceWording currentBalanceWording(const SupportContact& support) {
  const EmbeddedSettings& s = embeddedSettings();
  return BalanceWording{support.offered(), s.debtPrompt, s.debtPromptOff};
}

std::string normalizeUsageRange(std::string_view range) {
  std::string r = trimmed(range);
  for (auto& ch : r) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (r == "7d" || r == "30d" || r == "90d") return r;
  return "24h";
}

// ---------------------------------------------------------------------------
// Wire calls

Result<DesktopCatalogPayload> fetchDesktopCatalog(HttpClient& http, const std::string& origin,
                                                  const std::string& key) {
  auto resp = http.send(serviceGet(origin, "/api/install/catalog", &key, kCatalogReplyLimit));
  if (!resp) return fail(kindError(errNetwork));
  if (resp->status == 401 || resp->status == 403) return fail(kindError(errExpired));
  if (resp->status != 200) return fail(kindError(errOther));
  auto body = decodeFirstJsonValue(resp->body, kCatalogReplyLimit);
  if (!body || !body->is_object()) return fail(kindError(errOther));
  Fields f(&*body);
  bool success = f.boolean("success");
  const json* data = f.object("data");
  if (!f.ok() || !success) return fail(kindError(errOther));
  if (!data) return fail(kindError(errOther));
  bool modelsPresent = false;
  auto catalog = decodeCatalog(*data, &modelsPresent);
  if (!catalog) return fail(kindError(errOther));
  if (catalog->enabled && !modelsPresent) return fail(kindError(errOther));
  return catalog;
}

BalanceReading fetchBalanceAndTier(HttpClient& http, const std::string& origin,
                                   const std::string& credential, const BalanceWording& wording) {
  BalanceReading out;
  auto resp =
      http.send(serviceGet(origin, "/api/install/balance", &credential, kBalanceReplyLimit));
  if (!resp) return out;  // offline

  // Read what can be read; a failed decode only matters for a 200 reply.
  bool decoded = false;
  bool success = false, stopped = false, disabled = false, balanceLow = false;
  std::string message, tier, accountLabel, todayCost;
  std::int64_t todayRequests = 0, todayTokens = 0;
  std::vector<TierOption> tiers;
  std::optional<double> amount;
  std::optional<WorkspaceInfo> workspace;
  if (auto body = decodeFirstJsonValue(resp->body, kBalanceReplyLimit); body && body->is_object()) {
    Fields f(&*body);
    bool ok = true;
    success = f.boolean("success");
    stopped = f.boolean("stopped");
    disabled = f.boolean("account_disabled");
    message = f.str("message");
    if (const json* data = f.object("data")) {
      Fields d(data);
      const json* rawAmount = d.find("balance_cny");
      if (rawAmount && !rawAmount->is_string() && !rawAmount->is_number()) ok = false;
      amount = parseAmount(rawAmount);
      balanceLow = d.boolean("balance_low");
      tier = d.str("tier");
      tiers = readTiers(d.list("tiers"), ok);
      accountLabel = d.str("account_label");
      if (const json* ws = d.object("workspace")) {
        Fields w(ws);
        WorkspaceInfo info;
        info.kind = w.str("kind");
        info.label = w.str("label");
        info.teamId = w.integer("team_id");
        if (!w.ok()) ok = false;
        workspace = std::move(info);
      }
      todayCost = d.str("today_cost_cny");
      todayRequests = d.integer("today_requests");
      todayTokens = d.integer("today_tokens");
      if (!d.ok()) ok = false;
    }
    decoded = f.ok() && ok;
  }

  const int status = resp->status;
  if (status == 401 && stopped) {
    out.outcome = BalanceOutcome::Stopped;
  } else if (status == 403 && disabled) {
    out.outcome = BalanceOutcome::Disabled;
  } else if (status == 401 || status == 403) {
    out.outcome = BalanceOutcome::Expired;
  } else if (status == 503) {
    out.outcome = BalanceOutcome::Ok;
    Balance b;
    b.text = trimmed(message);
    if (b.text.empty()) b.text = "暂时读不到余额，过一会儿再试。";
    out.balance = std::move(b);
    out.tier = tier;
    out.tiers = std::move(tiers);
  } else if (status == 200 && decoded && success) {
    out.outcome = BalanceOutcome::Ok;
    BalanceMeta meta;
    meta.accountLabel = trimmed(accountLabel);
    if (workspace && !trimmed(workspace->label).empty()) {
      meta.workspace =
          WorkspaceInfo{trimmed(workspace->kind), trimmed(workspace->label), workspace->teamId};
    }
    if (!trimmed(todayCost).empty() || todayRequests > 0 || todayTokens > 0) {
      std::string cost = trimmed(todayCost);
      meta.today = TodayUsageSummary{cost.empty() ? "0.00" : cost, todayRequests, todayTokens};
    }
    out.meta = std::move(meta);
    if (amount) out.balance = balanceView(balanceLow, *amount, wording);
    out.tier = tier;
    out.tiers = std::move(tiers);
  } else {
    out.outcome = BalanceOutcome::Offline;
  }
  return out;
}

Result<UsageSnapshot> fetchUsage(HttpClient& http, const std::string& origin,
                                 const std::string& key, std::string_view range) {
  auto resp = http.send(serviceGet(origin, "/api/install/usage?range=" + normalizeUsageRange(range),
                                   &key, kUsageReplyLimit));
  if (!resp) return fail("暂时连不上服务器，没能读取用量记录");
  if (resp->status == 401 || resp->status == 403)
    return fail("连接凭证已失效，请回首页重新接上后再看用量");
  if (resp->status != 200) return fail("暂时读不到用量记录，请稍后再试");

  const char* badFormat = "用量数据格式异常，请稍后再试";
  auto body = decodeFirstJsonValue(resp->body, kUsageReplyLimit);
  if (!body || !body->is_object()) return fail(badFormat);
  Fields f(&*body);
  bool success = f.boolean("success");
  const json* data = f.object("data");
  if (!f.ok() || !success) return fail(badFormat);

  UsageSnapshot snap;
  Fields d(data);
  bool ok = true;
  snap.range = normalizeUsageRange(d.str("range"));
  std::string cost = trimmed(d.str("cost_cny"));
  snap.costCny = cost.empty() ? "0.00" : cost;
  snap.requests = d.integer("requests");
  snap.tokens = d.integer("tokens");
  snap.promptTokens = d.integer("prompt_tokens");
  snap.completionTokens = d.integer("completion_tokens");
  if (const json* days = d.list("heatmap")) {
    for (const auto& e : *days) {
      Fields h(&e);
      UsageHeatmapDay day;
      day.date = h.str("date");
      day.requests = h.integer("requests");
      day.tokens = h.integer("tokens");
      day.costCny = h.str("cost_cny");
      if (!h.ok()) ok = false;
      snap.heatmap.push_back(std::move(day));
    }
  }
  if (const json* rows = d.list("logs")) {
    for (const auto& e : *rows) {
      Fields l(&e);
      UsageLogRow row;
      row.id = l.integer("id");
      row.createdAt = l.integer("created_at");
      row.model = l.str("model");
      row.promptTokens = l.integer("prompt_tokens");
      row.completionTokens = l.integer("completion_tokens");
      row.costCny = l.str("cost_cny");
      row.useTimeMs = l.integer("use_time_ms");
      if (!l.ok()) ok = false;
      snap.logs.push_back(std::move(row));
    }
  }
  if (!d.ok() || !ok) return fail(badFormat);
  return snap;
}

Result<std::string> requestTierSwitch(HttpClient& http, const std::string& origin,
                                      const std::string& key, const std::string& tier) {
  HttpRequest req;
  req.method = "PUT";
  req.url = origin + "/api/install/tier";
  req.headers.emplace_back("Authorization", "Bearer " + key);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json{{"group", tier}}.dump();
  req.maxBody = kTierReplyLimit;
  req.allowPartialBody = true;
  auto resp = http.send(req);
  if (!resp) return fail("没能连上服务器，线路没有改动，请稍后重试");

  bool decoded = false, success = false;
  std::string message, newTier;
  std::vector<TierOption> tiers;
  if (auto body = decodeFirstJsonValue(resp->body, kTierReplyLimit); body && body->is_object()) {
    Fields f(&*body);
    bool ok = true;
    success = f.boolean("success");
    message = f.str("message");
    if (const json* data = f.object("data")) {
      Fields d(data);
      newTier = d.str("tier");
      tiers = readTiers(d.list("tiers"), ok);
      if (!d.ok()) ok = false;
    }
    decoded = f.ok() && ok;
  }
  if (decoded && resp->status == 200 && success) {
    for (const auto& t : tiers)
      if (t.name == newTier && !t.label.empty()) return t.label;
    return tier;
  }
  std::string text = trimmed(message);
  if (!text.empty() && resp->status < 500) return fail(text);
  return fail("没换成，还是原来的线路");
}

std::optional<std::string> fetchSiteStatus(HttpClient& http, const std::string& origin) {
  auto resp = http.send(serviceGet(origin, "/api/status", nullptr, kStatusReplyLimit));
  if (!resp || resp->status != 200) return std::nullopt;
  auto body = decodeFirstJsonValue(resp->body, kStatusReplyLimit);
  if (!body || !body->is_object()) return std::nullopt;
  Fields f(&*body);
  bool success = f.boolean("success");
  const json* data = f.object("data");
  if (!f.ok() || !success || !data) return std::nullopt;
  Fields d(data);
  const json* email = d.find("relay_support_email");
  if (!email) return std::nullopt;
  if (!email->is_string()) return std::nullopt;
  return email->get<std::string>();
}

void refreshSiteStatus(HttpClient& http, const std::string& origin, SupportContact& support) {
  if (auto email = fetchSiteStatus(http, origin)) support.setRuntimeEmail(*email);
}

}  // namespace qv::runtime
