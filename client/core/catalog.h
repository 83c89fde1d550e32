// The model catalog the relay service publishes for an agent and a service
// line. The engine fetches it; the configuration writers and the desktop-app
// gateway writer turn it into the agents' files, and the state object
// republishes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace qv::core {

// Claude's model per slot.
struct ClaudeSlots {
  std::string primary;
  std::string sonnet;
  std::string opus;
  std::string haiku;
};

struct DesktopCatalogModel {
  std::string id;
  std::string displayName;
  std::string vendor;
  std::int64_t contextWindow = 0;
  std::string visibility;  // "hide" keeps the model out of Codex's list
  bool isLatest = false;
  bool isRecommended = false;
  bool isCnAlternative = false;
  std::string roleLabel;
};

// One agent's model catalog for one service line.
struct DesktopCatalogPayload {
  bool enabled = false;
  std::string source;
  std::int64_t version = 0;
  std::string agent;
  std::string tier;
  std::string defaultModel;
  std::string activeModel;
  std::string claudeMode;
  std::optional<ClaudeSlots> claudeSlots;
  std::vector<DesktopCatalogModel> cnAlternatives;
  std::vector<DesktopCatalogModel> models;
};

// Catalogs are stored behind shared pointers and replaced whole, never
// changed after they are stored, so the state object may share them.
using CatalogPtr = std::shared_ptr<const DesktopCatalogPayload>;

// The catalog as the state object publishes it: snake_case keys in field
// order, empty optional keys left out (the slots are written whole).
void writeJson(JsonWriter& w, const ClaudeSlots& v);
void writeJson(JsonWriter& w, const DesktopCatalogModel& v);
void writeJson(JsonWriter& w, const DesktopCatalogPayload& v);

}  // namespace qv::core
