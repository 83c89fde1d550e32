// The engine's skill library, the agents' skills folders and the cache the
// state object publishes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "extensions/records.h"

namespace qv::extensions {

// What the skill store answers while this build cannot manage skills.
inline constexpr const char* kStoreMissing = "这个版本还不能管理扩展，请稍后更新后再试。";

using SkillList = std::vector<Skill>;

Result<SkillList> ListSkills(const std::string& agent);
Result<SkillList> ImportSkill(const std::string& agent, const std::string& folder);
Result<SkillList> ImportSkillZipWithName(const std::string& agent, const std::string& zipPath,
                                         const std::string& name);
Result<SkillList> SetSkillEnabled(const std::string& agent, const std::string& folder, bool on);
Result<SkillList> DeleteSkill(const std::string& agent, const std::string& folder);
// Takes every placed skill out of both agents' folders.
Status clearSkills();

void cacheSkills(const std::string& agent, const SkillList& list);
// A copy of the cache; empty when no skill action has succeeded yet.
std::map<std::string, SkillList> skillSnapshot();

}  // namespace qv::extensions
