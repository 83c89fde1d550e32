// The agents' prompt libraries, the live instruction file of each agent
// (CLAUDE.md in Claude Code's folder, AGENTS.md in Codex's: ~/.claude and
// ~/.codex unless CLAUDE_CONFIG_DIR or CODEX_HOME names another). A library
// works on one home's paths; the published copy is ExtensionCaches'.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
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

// The clock of updatedAt: the time as RFC 3339 text, UTC, whole seconds.
using PromptClock = std::function<std::string()>;

// The system's time as a PromptClock gives it.
std::string systemPromptTime();

// The prompt libraries of one home. Its one lock makes every operation,
// with its reads and writes of the library and of the live file, a single
// step. The engine builds one for its home; tests build their own.
class PromptLibrary {
 public:
  // clock stamps every prompt that is made or changed; tests give their own.
  explicit PromptLibrary(core::Paths paths, PromptClock clock = systemPromptTime)
      : paths_(std::move(paths)), clock_(std::move(clock)) {}
  PromptLibrary(const PromptLibrary&) = delete;
  PromptLibrary& operator=(const PromptLibrary&) = delete;

  // The agent's prompts as the library holds them.
  Result<PromptList> ListPrompts(core::Agent agent);
  // Creates (empty id) or edits a prompt; editing the prompt in use
  // rewrites the live file, after taking in what was written there by hand.
  Result<PromptList> SavePrompt(core::Agent agent, const std::string& id, const std::string& name,
                                const std::string& content);
  // Takes in the live file's text, then makes the prompt the one in use (an
  // empty id: none) and writes the live file.
  Result<PromptList> EnablePrompt(core::Agent agent, const std::string& id);
  // Removes a prompt that is not in use.
  Result<PromptList> DeletePrompt(core::Agent agent, const std::string& id);

 private:
  const core::Paths paths_;
  const PromptClock clock_;
  std::mutex mu_;
};

}  // namespace qv::extensions
