// The skill library's inner steps, shared by the library, the zip import and
// their tests. None of them takes the library's lock.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "extensions/skills.h"

namespace qv::extensions {

// The agent's skills folder.
std::string skillAgentDir(const core::Paths& paths, core::Agent agent);
std::string skillRoot(const std::string& home);
std::string skillIndexPath(const std::string& home);
std::string skillFiles(const std::string& home, const std::string& dir);

Result<SkillList> loadSkills(const std::string& home);
Status saveSkills(const std::string& home, const SkillList& list);

// A real folder (not a link) holding a regular file SKILL.md.
bool isSkillFolder(const std::string& path);
// A link (or another entry that is no folder) leading to a folder with SKILL.md.
bool linkedSkillFolder(const std::string& path);
// The folder holds an entry named .quorvantix-skill.
bool hasMarker(const std::string& path);

// Removes a path with all it holds; links are removed, never followed.
Status removeAll(const std::string& path);
// Copies a folder tree within the file-count and byte limits: regular files
// and folders only, the top-level marker left out.
Status copySkill(const std::string& source, const std::string& target);
// Copies source through a temporary sibling of target, adds the marker
// (when not empty) and renames the sibling into place, never over an entry
// that exists. No sibling is left behind on failure.
Status placeSkill(const std::string& source, const std::string& target, std::string_view marker);

struct SkillState {
  bool enabled = false;
  bool conflict = false;
};
SkillState skillState(const std::string& agentDir, const std::string& dir);

Result<SkillList> listSkills(const core::Paths& paths, core::Agent agent);
// Copies the agent's copy back into the library, then removes it from the
// agent's folder. When the copy fails, the agent's folder stays.
Status disableSkill(const std::string& home, const std::string& agentDir, const std::string& dir);

}  // namespace qv::extensions
