#include "core/catalog.h"

namespace qv::core {

void writeJson(JsonWriter& w, const ClaudeSlots& v) {
  w.beginObject()
      .field("primary", v.primary)
      .field("sonnet", v.sonnet)
      .field("opus", v.opus)
      .field("haiku", v.haiku)
      .endObject();
}

void writeJson(JsonWriter& w, const DesktopCatalogModel& v) {
  w.beginObject()
      .field("id", v.id)
      .fieldIfNotEmpty("display_name", v.displayName)
      .fieldIfNotEmpty("vendor", v.vendor)
      .fieldIfNotZero("context_window", v.contextWindow)
      .fieldIfNotEmpty("visibility", v.visibility)
      .fieldIfTrue("is_latest", v.isLatest)
      .fieldIfTrue("is_recommended", v.isRecommended)
      .fieldIfTrue("is_cn_alternative", v.isCnAlternative)
      .fieldIfNotEmpty("role_label", v.roleLabel)
      .endObject();
}

void writeJson(JsonWriter& w, const DesktopCatalogPayload& v) {
  w.beginObject()
      .field("enabled", v.enabled)
      .fieldIfNotEmpty("source", v.source)
      .field("version", v.version)
      .field("agent", v.agent)
      .field("tier", v.tier)
      .field("default_model", v.defaultModel)
      .fieldIfNotEmpty("active_model", v.activeModel)
      .fieldIfNotEmpty("claude_mode", v.claudeMode);
  if (v.claudeSlots) w.record("claude_slots", *v.claudeSlots);
  if (!v.cnAlternatives.empty()) w.recordList("cn_alternatives", v.cnAlternatives);
  w.recordList("models", v.models).endObject();
}

}  // namespace qv::core
