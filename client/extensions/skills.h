// The engine's skill library (~/.quorvantix/skills), the agents' skills
// folders (skills in Claude Code's and in Codex's folder: ~/.claude/skills and
// ~/.codex/skills unless CLAUDE_CONFIG_DIR or CODEX_HOME names another) and
// the zip import. A library works on one home's paths; the published copy is
// ExtensionCaches'.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/agent.h"
#include "core/core.h"
#include "extensions/records.h"

namespace qv::extensions {

using SkillList = std::vector<Skill>;

inline constexpr std::size_t kMaxSkills = 200;
inline constexpr std::size_t kSkillMaxFiles = 5000;
inline constexpr std::uint64_t kSkillMaxBytes = 52428800;
inline constexpr std::size_t kSkillMetaBytes = 16384;
inline constexpr char kSkillMarker[] = ".quorvantix-skill";
inline constexpr char kSkillTooBig[] = "这个 Skill 太大了（超过 50 MB 或 5000 个文件）";
inline constexpr char kSkillNameTaken[] = "助手目录里已有同名文件夹，Quorvantix不会覆盖它";

// What the zip import needs of the engine: the installer's exclusive write
// of one extracted file and the machine's temporary folder. The engine hands
// in its own.
using SkillEntryReader = std::function<Result<std::size_t>(char* buf, std::size_t size)>;
struct SkillArchiveTools {
  std::function<Status(const std::string& path, mode_t mode, const SkillEntryReader& reader,
                       std::uint64_t size)>
      writeArchiveFile;
  // The machine's folder for temporary files: packages and layout checks are
  // written there.
  std::string tempDir;
};

// The skill library of one home. Its one lock makes every operation, with
// all its copies, a single step for both agents; a zip is unpacked before
// the lock is taken and adopted under it. The engine builds one for its
// home; tests build their own.
class SkillLibrary {
 public:
  explicit SkillLibrary(core::Paths paths) : paths_(std::move(paths)) {}
  SkillLibrary(const SkillLibrary&) = delete;
  SkillLibrary& operator=(const SkillLibrary&) = delete;

  // The library's skills with their state in the agent's folder, then the
  // agent's own skill folders the library does not hold.
  Result<SkillList> ListSkills(core::Agent agent);
  // Copies the agent's own folder <dir> into the library and marks it
  // adopted.
  Result<SkillList> ImportSkill(core::Agent agent, const std::string& dir);
  // Places (on) or takes back (off) the library's copy in the agent's folder.
  Result<SkillList> SetSkillEnabled(core::Agent agent, const std::string& dir, bool on);
  // Removes a library skill that no agent has enabled.
  Result<SkillList> DeleteSkill(core::Agent agent, const std::string& dir);
  // Takes every placed copy out of both agents' folders (back into the
  // library) and unmarks adopted folders in their own agent. Stops at the
  // first failure and leaves that agent folder as it was.
  Status clearSkills();

  // Imports the skill a zip archive holds into the agent's folder and the
  // library. An empty name takes the folder name from the archive.
  Result<SkillList> ImportSkillZipWithName(const SkillArchiveTools& tools, core::Agent agent,
                                           const std::string& zipPath, const std::string& name);
  Result<SkillList> ImportSkillZip(const SkillArchiveTools& tools, core::Agent agent,
                                   const std::string& zipPath);

 private:
  const core::Paths paths_;
  std::mutex mu_;
};

// The parts below are exposed for their tests.

// Empty when a folder name is acceptable, else the first rule's message.
std::string skillDirProblem(std::string_view name);
struct SkillMeta {
  std::string name;
  std::string description;
};
// The front matter of <folder>/SKILL.md (its first 16 KiB).
SkillMeta readSkillMeta(const std::string& folder, const std::string& fallback);
// The text cut to n code points and ended with "…" when longer.
std::string clip(std::string_view text, std::size_t n);

// One entry of a skill zip as the layout sees it.
struct SkillZipEntry {
  std::string name;  // exactly as the archive stores it
  bool directory = false;
  bool link = false;
  std::uint64_t size = 0;  // declared uncompressed size
};
struct SkillZipLayout {
  std::string prefix;  // "" or "T/"
  std::string folder;  // the folder name the archive suggests
};
// Validates the entries and finds the skill's root. validationRoot is the
// folder names are tested against; nothing is created there.
Result<SkillZipLayout> skillZipLayout(const std::vector<SkillZipEntry>& entries,
                                      const std::string& zipPath,
                                      const std::string& validationRoot);

}  // namespace qv::extensions
