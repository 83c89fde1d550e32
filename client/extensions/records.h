// The agent extensions' records: MCP servers, prompts, skills and the
// service's skill catalog, as the state object publishes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace qv::extensions {

// One MCP server definition of an agent, with the flags decided against the
// agent's own file. Maps are written in byte order of their keys.
struct MCPServer {
  std::string id;
  std::string name;
  std::string type;                            // stdio, http or sse
  std::string command;                         // left out when empty
  std::vector<std::string> args;               // left out when empty
  std::map<std::string, std::string> env;      // left out when empty
  std::string url;                             // left out when empty
  std::map<std::string, std::string> headers;  // left out when empty
  std::string cwd;                             // left out when empty
  bool enabled = false;
  bool conflict = false;  // left out when false
  bool external = false;  // left out when false
};
using MCPList = std::vector<MCPServer>;

// One stored prompt of an agent; every key is always written.
struct Prompt {
  std::string id;
  std::string name;
  std::string content;
  bool enabled = false;
  std::string updatedAt;
};

// One skill row of an agent's list.
struct Skill {
  std::string dir{};
  std::string name{};
  std::string description{};  // left out when empty
  std::string origin{};       // left out when empty
  bool enabled = false;
  bool managed = false;
  bool conflict = false;      // left out when false
  std::string unsupported{};  // left out when empty
};

struct RemoteSkillCategory {
  std::string id;
  std::string label;
};

// One catalog entry, every key always written.
struct RemoteSkillItem {
  std::int64_t id = 0;
  std::string slug;
  std::string title;
  std::string category;
  std::string tier;
  std::string summary;
  std::vector<std::string> supportedAgents;
  std::string installCommand;
  bool hasInstallCommand = false;
  bool hasZip = false;
  std::int64_t zipSizeBytes = 0;
  std::string zipSha256;
  bool hasPreset = false;
  bool unlocked = false;
  std::int64_t installCount = 0;
  std::int64_t sortOrder = 0;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
};

// The account's standing for premium skills, as the service reports it.
struct RemoteSkillEntitlement {
  bool authenticated = false;
  std::int64_t paidFen = 0;
  std::int64_t thresholdFen = 0;
  bool isTeamMember = false;
  bool premiumUnlocked = false;
};

struct RemoteSkillsCatalog {
  std::vector<RemoteSkillCategory> categories;
  std::vector<RemoteSkillItem> items;
  RemoteSkillEntitlement entitlement;
};

void writeJson(JsonWriter& w, const MCPServer& s);
void writeJson(JsonWriter& w, const Prompt& p);
void writeJson(JsonWriter& w, const Skill& s);
void writeJson(JsonWriter& w, const RemoteSkillCategory& c);
void writeJson(JsonWriter& w, const RemoteSkillItem& i);
void writeJson(JsonWriter& w, const RemoteSkillEntitlement& e);
void writeJson(JsonWriter& w, const RemoteSkillsCatalog& c);

}  // namespace qv::extensions
