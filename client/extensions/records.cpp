#include "extensions/records.h"

namespace qv::extensions {

void writeJson(JsonWriter& w, const MCPServer& s) {
  w.beginObject().field("id", s.id).field("name", s.name).field("type", s.type);
  w.fieldIfNotEmpty("command", s.command);
  if (!s.args.empty()) w.key("args").stringList(s.args);
  if (!s.env.empty()) w.key("env").stringMap(s.env);
  w.fieldIfNotEmpty("url", s.url);
  if (!s.headers.empty()) w.key("headers").stringMap(s.headers);
  w.fieldIfNotEmpty("cwd", s.cwd)
      .field("enabled", s.enabled)
      .fieldIfTrue("conflict", s.conflict)
      .fieldIfTrue("external", s.external)
      .endObject();
}

void writeJson(JsonWriter& w, const Prompt& p) {
  w.beginObject()
      .field("id", p.id)
      .field("name", p.name)
      .field("content", p.content)
      .field("enabled", p.enabled)
      .field("updatedAt", p.updatedAt)
      .endObject();
}

void writeJson(JsonWriter& w, const Skill& s) {
  w.beginObject()
      .field("dir", s.dir)
      .field("name", s.name)
      .fieldIfNotEmpty("description", s.description)
      .fieldIfNotEmpty("origin", s.origin)
      .field("enabled", s.enabled)
      .field("managed", s.managed)
      .fieldIfTrue("conflict", s.conflict)
      .fieldIfNotEmpty("unsupported", s.unsupported)
      .endObject();
}

void writeJson(JsonWriter& w, const RemoteSkillCategory& c) {
  w.beginObject().field("id", c.id).field("label", c.label).endObject();
}

void writeJson(JsonWriter& w, const RemoteSkillItem& i) {
  w.beginObject()
      .field("id", i.id)
      .field("slug", i.slug)
      .field("title", i.title)
      .field("category", i.category)
      .field("tier", i.tier)
      .field("summary", i.summary);
  w.key("supported_agents").stringList(i.supportedAgents);
  w.field("install_command", i.installCommand)
      .field("has_install_command", i.hasInstallCommand)
      .field("has_zip", i.hasZip)
      .field("zip_size_bytes", i.zipSizeBytes)
      .field("zip_sha256", i.zipSha256)
      .field("has_preset", i.hasPreset)
      .field("unlocked", i.unlocked)
      .field("install_count", i.installCount)
      .field("sort_order", i.sortOrder)
      .field("created_at", i.createdAt)
      .field("updated_at", i.updatedAt)
      .endObject();
}

void writeJson(JsonWriter& w, const RemoteSkillEntitlement& e) {
  w.beginObject()
      .field("authenticated", e.authenticated)
      .field("paid_fen", e.paidFen)
      .field("threshold_fen", e.thresholdFen)
      .field("is_team_member", e.isTeamMember)
      .field("premium_unlocked", e.premiumUnlocked)
      .endObject();
}

void writeJson(JsonWriter& w, const RemoteSkillsCatalog& c) {
  w.beginObject()
      .recordList("categories", c.categories)
      .recordList("items", c.items)
      .record("entitlement", c.entitlement)
      .endObject();
}

}  // namespace qv::extensions
