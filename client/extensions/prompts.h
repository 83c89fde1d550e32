// The agents' prompt libraries, the live instruction file of each agent
// (CLAUDE.md in Claude Code's folder, AGENTS.md in Codex's: ~/.claude and
// ~/.codex unless CLAUDE_CONFIG_DIR or CODEX_HOME names another). Every
// operation takes the home's paths; the published copy is ExtensionCaches'.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/agent.h"
#include "core/core.h"
#include "extensions/records.h"

namespace qv::extensions {

using PromptList = std::vector<Prompt>;

// The published list of one agent stays within this many bytes of JSON, so
// the state object always fits the shell's line limit.
inline constexpr std::size_t kPromptListBudget = 128 * 1024;
inline constexpr char kBackupPromptName[] = "原有设置（自动备份）";

Result<PromptList> ListPrompts(const core::Paths& paths, core::Agent agent);
// Creates (empty id) or edits a prompt; editing the prompt in use rewrites
// the live file, after taking in what was written there by hand.
Result<PromptList> SavePrompt(const core::Paths& paths, core::Agent agent, const std::string& id,
                              const std::string& name, const std::string& content);
// Takes in the live file's text, then makes the prompt the one in use (an
// empty id: none) and writes the live file.
Result<PromptList> EnablePrompt(const core::Paths& paths, core::Agent agent, const std::string& id);
Result<PromptList> DeletePrompt(const core::Paths& paths, core::Agent agent, const std::string& id);

// The clock of updatedAt (RFC 3339, UTC, whole seconds); tests set their own.
void setPromptClockForTesting(std::function<std::string()> clock);

}  // namespace qv::extensions
