// The user's model choice and how it meets a service line's catalog: the
// preference file ~/.quorvantix/model-prefs.json, the Claude selection
// (native or domestic mode, the model behind each alias slot), and the
// decoration of a freshly fetched catalog with the stored choice.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/agent.h"
#include "core/core.h"
#include "runtime/service/desktop_data.h"

namespace qv::runtime {

// The stored choice; an empty field means "no choice, use the line's model".
struct ModelPrefs {
  std::string claudeMode;   // "native" or "cn"
  std::string claudeModel;  // a Claude model id
  std::string codexModel;   // a Codex model id
  bool operator==(const ModelPrefs&) const = default;
};

// ~/.quorvantix/model-prefs.json under home.
std::string modelPrefsPath(const std::string& home);

// The file's text: one object, keys claude_mode, claude_model, codex_model in
// that order, each left out when empty, two-space indentation, final newline.
std::string encodeModelPrefs(const ModelPrefs& prefs);

// A text that is empty, not an object or holds a non-text value for one of
// the three keys reads as no choice at all; other keys are ignored.
ModelPrefs decodeModelPrefs(std::string_view text);

// Reads the file; a missing or unreadable file is no choice.
ModelPrefs loadModelPrefs(const std::string& home);

// Writes the file privately (0600, folder 0700), creating ~/.quorvantix.
Status saveModelPrefs(const std::string& home, const ModelPrefs& prefs);

// Deletes the file; failures are ignored.
void clearModelPrefs(const std::string& home);

// True when id is not blank and equals (untrimmed) the id of one of the
// catalog's models. An absent catalog holds no model.
bool catalogContainsModel(const DesktopCatalogPayload* catalog, std::string_view id);

// How Claude Code is to be configured for a catalog and a choice.
struct ClaudeSelection {
  std::string mode;  // "native" or "cn"
  std::string main;
  std::string sonnet;
  std::string opus;
  std::string haiku;
  bool fallback = false;  // the requested model was not available
  std::string requested;  // that model, for the notice
};

// Resolves mode and slots from the catalog (may be absent), the chosen mode
// (only exactly "cn" counts as domestic) and the chosen Claude model.
ClaudeSelection resolveClaudeSelection(const DesktopCatalogPayload* catalog, std::string_view mode,
                                       std::string_view claudeModel);

// The model of the first `model = "..."` line of Codex's config.toml (in
// the folder Codex reads, Paths::CodexConfig), trimmed; empty when the file
// or the line is missing.
std::string configuredCodexModel(const core::Paths& paths);

// Sets active_model (and for claude claude_mode) of a fetched catalog from
// the stored choice. Saves nothing.
void decorateCatalogWithPrefs(const core::Paths& paths, core::Agent agent,
                              DesktopCatalogPayload& catalog, const ModelPrefs& prefs);

// The notices shown when a stored choice is not offered on the line any more.
std::string claudeFallbackNotice(std::string_view requested, std::string_view main);
std::string codexFallbackNotice(std::string_view chosen, std::string_view defaultModel);

}  // namespace qv::runtime
