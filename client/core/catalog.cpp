#include "core/catalog.h"

namespace qv::core {

using nlohmann::ordered_json;

ordered_json toJson(const DesktopCatalogModel& v) {
  ordered_json j;
  j["id"] = v.id;
  if (!v.displayName.empty()) j["display_name"] = v.displayName;
  if (!v.vendor.empty()) j["vendor"] = v.vendor;
  if (v.contextWindow != 0) j["context_window"] = v.contextWindow;
  if (!v.visibility.empty()) j["visibility"] = v.visibility;
  if (v.isLatest) j["is_latest"] = true;
  if (v.isRecommended) j["is_recommended"] = true;
  if (v.isCnAlternative) j["is_cn_alternative"] = true;
  if (!v.roleLabel.empty()) j["role_label"] = v.roleLabel;
  return j;
}

ordered_json toJson(const DesktopCatalogPayload& v) {
  ordered_json j;
  j["enabled"] = v.enabled;
  if (!v.source.empty()) j["source"] = v.source;
  j["version"] = v.version;
  j["agent"] = v.agent;
  j["tier"] = v.tier;
  j["default_model"] = v.defaultModel;
  if (!v.activeModel.empty()) j["active_model"] = v.activeModel;
  if (!v.claudeMode.empty()) j["claude_mode"] = v.claudeMode;
  if (v.claudeSlots) {
    ordered_json s;
    s["primary"] = v.claudeSlots->primary;
    s["sonnet"] = v.claudeSlots->sonnet;
    s["opus"] = v.claudeSlots->opus;
    s["haiku"] = v.claudeSlots->haiku;
    j["claude_slots"] = std::move(s);
  }
  if (!v.cnAlternatives.empty()) {
    j["cn_alternatives"] = ordered_json::array();
    for (const auto& m : v.cnAlternatives) j["cn_alternatives"].push_back(toJson(m));
  }
  j["models"] = ordered_json::array();
  for (const auto& m : v.models) j["models"].push_back(toJson(m));
  return j;
}

}  // namespace qv::core
