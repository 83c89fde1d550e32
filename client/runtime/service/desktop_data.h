// Account data from the relay service: the model catalog, the balance with
// the service line (tier), the usage history, the tier switch and the public
// site status. The records here are the wire form the engine decodes and the
// form the state object republishes.
//
// The wire calls are plain functions over an HttpClient and the service
// origin, so they can be driven by any client; the guarded reads and the
// catalogs of the account room (account/) add the locking and the checks.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "core/catalog.h"

namespace qv::runtime {

class SupportContact;

// The model catalog is a record of the configuration layer, which writes it
// into the agents' files; the engine fetches and republishes it.
using core::CatalogPtr;
using core::ClaudeSlots;
using core::DesktopCatalogModel;
using core::DesktopCatalogPayload;
using core::writeJson;

// One selectable service line, taken from the balance or tier reply as it came.
struct TierOption {
  std::string name;
  std::string label;
  bool recommended = false;
};

// The workspace behind an account; kind "team" marks a team workspace.
struct WorkspaceInfo {
  std::string kind;
  std::string label;
  std::int64_t teamId = 0;
};

// Today's totals of the account.
struct TodayUsageSummary {
  std::string costCny;
  std::int64_t requests = 0;
  std::int64_t tokens = 0;
};

// The balance text shown on the home screen.
struct Balance {
  std::string text;
  bool low = false;
  std::string hint;
  bool red = false;
};

// Identity and today's usage read together with the balance (not published as such).
struct BalanceMeta {
  std::string accountLabel;
  std::optional<WorkspaceInfo> workspace;
  std::optional<TodayUsageSummary> today;
};

enum class BalanceOutcome { Ok, Stopped, Expired, Offline, Disabled };

// Everything one balance read yields. Only an Ok outcome carries data; an Ok
// outcome may still lack a balance when the amount did not parse.
struct BalanceReading {
  BalanceOutcome outcome = BalanceOutcome::Offline;
  std::optional<Balance> balance;
  std::optional<BalanceMeta> meta;
  std::string tier;
  std::vector<TierOption> tiers;
};

struct UsageHeatmapDay {
  std::string date;
  std::int64_t requests = 0;
  std::int64_t tokens = 0;
  std::string costCny;
};

struct UsageLogRow {
  std::int64_t id = 0;
  std::int64_t createdAt = 0;
  std::string model;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::string costCny;
  std::int64_t useTimeMs = 0;
};

// The usage view of one range; heatmap and logs are always lists.
struct UsageSnapshot {
  std::string range;
  std::string costCny;
  std::int64_t requests = 0;
  std::int64_t tokens = 0;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::vector<UsageHeatmapDay> heatmap;
  std::vector<UsageLogRow> logs;
};

// The records as the state object publishes them: keys in field order,
// empty optional keys left out.
void writeJson(JsonWriter& w, const TierOption& v);
void writeJson(JsonWriter& w, const WorkspaceInfo& v);
void writeJson(JsonWriter& w, const TodayUsageSummary& v);
void writeJson(JsonWriter& w, const Balance& v);
void writeJson(JsonWriter& w, const UsageHeatmapDay& v);
void writeJson(JsonWriter& w, const UsageLogRow& v);
void writeJson(JsonWriter& w, const UsageSnapshot& v);

// Decodes a catalog object as the service sends it (snake_case keys).
// Unknown keys are ignored; null counts as absent. modelsPresent tells
// whether "models" held a list (absent and null do not).
Result<DesktopCatalogPayload> decodeCatalog(const nlohmann::json& data,
                                            bool* modelsPresent = nullptr);

// The wording the balance text depends on: whether support is offered and
// the two debt tails of the embedded settings.
struct BalanceWording {
  bool hasSupport = false;
  std::string debtPrompt;
  std::string debtPromptOff;
};

// The wording of the shipped settings and the support contact's state.
BalanceWording currentBalanceWording(const SupportContact& support);

// The balance text for an amount in yuan and the service's low flag.
Balance balanceView(bool low, double amount, const BalanceWording& wording);

// "7d", "30d", "90d" after trimming and lower-casing; everything else "24h".
std::string normalizeUsageRange(std::string_view range);

// Reply body limits of the account calls.
inline constexpr std::size_t kCatalogReplyLimit = 262144;
inline constexpr std::size_t kBalanceReplyLimit = 65536;
inline constexpr std::size_t kUsageReplyLimit = 1048576;
inline constexpr std::size_t kTierReplyLimit = 65536;
inline constexpr std::size_t kStatusReplyLimit = 65536;

// GET /api/install/catalog with the relay key. errNetwork for a transport
// failure, errExpired for 401/403, errOther for everything else that is not
// a usable 200 reply.
Result<DesktopCatalogPayload> fetchDesktopCatalog(HttpClient& http, const std::string& origin,
                                                  const std::string& key);

// GET /api/install/balance with a relay key or the client credential. Never
// fails: every problem is an outcome.
BalanceReading fetchBalanceAndTier(HttpClient& http, const std::string& origin,
                                   const std::string& credential, const BalanceWording& wording);

// GET /api/install/usage?range=<normalised range> with the key; the errors
// are the user texts of the usage view.
Result<UsageSnapshot> fetchUsage(HttpClient& http, const std::string& origin,
                                 const std::string& key, std::string_view range);

// PUT /api/install/tier {"group": tier} with the key. Returns the label of
// the line now in force (the requested tier text when the reply names none);
// errors are the user texts of the tier switch.
Result<std::string> requestTierSwitch(HttpClient& http, const std::string& origin,
                                      const std::string& key, const std::string& tier);

// GET /api/status without credential. The support e-mail the service
// reports, untrimmed; none when the call failed or carried no address.
std::optional<std::string> fetchSiteStatus(HttpClient& http, const std::string& origin);

// fetchSiteStatus, handing a reported address to the support contact.
void refreshSiteStatus(HttpClient& http, const std::string& origin, SupportContact& support);

// The first JSON value of a body cut at limit bytes (trailing data ignored).
Result<nlohmann::json> decodeFirstJsonValue(std::string_view body, std::size_t limit);

}  // namespace qv::runtime
