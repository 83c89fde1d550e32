// The agents' prompt libraries and the cache the state object publishes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "extensions/records.h"

namespace qv::extensions {

using runtime::Prompt;
using PromptList = std::vector<Prompt>;

Result<PromptList> ListPrompts(const std::string& agent);
Result<PromptList> SavePrompt(const std::string& agent, const std::string& id,
                              const std::string& name, const std::string& content);
Result<PromptList> EnablePrompt(const std::string& agent, const std::string& id);
Result<PromptList> DeletePrompt(const std::string& agent, const std::string& id);

void cachePrompts(const std::string& agent, const PromptList& list);
// A copy of the cache; empty when no prompt action has succeeded yet.
std::map<std::string, PromptList> promptSnapshot();

}  // namespace qv::extensions
