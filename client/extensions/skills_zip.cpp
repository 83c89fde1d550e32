// Skill zip import: the archive's entries are checked, the skill's folder is
// extracted under a temporary name inside the agent's skills folder, moved
// into place and adopted by ImportSkill. Nothing is written before every
// entry has passed, and the temporary folder goes on every way out.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/archive.h"
#include "base/files.h"
#include "base/strings.h"
#include "extensions/skills.h"
#include "extensions/skills_internal.h"

namespace qv::extensions {
namespace {

constexpr char kUnsafePath[] = "压缩包里有不安全的路径，已拒绝导入";
constexpr char kLinkEntry[] = "压缩包里有链接文件，已拒绝导入";
constexpr char kNotZip[] = "这不是可以打开的 zip 文件";
constexpr std::size_t kSkillMaxEntries = 50000;
constexpr char kNoSkill[] = "压缩包里没有找到唯一的 SKILL.md，请确认它是一个 Skill";

bool macMetadata(std::string_view name) {
  return name == "__MACOSX" || name.starts_with("__MACOSX/");
}

// The archive's entries as the layout needs them. A name with a NUL byte
// refuses the archive as an unsafe path; an archive that cannot be read is
// no zip.
Result<std::vector<SkillZipEntry>> readEntries(const std::string& zipPath) {
  std::vector<SkillZipEntry> entries;
  Status walked = walkArchive(
      ArchiveSource::file(zipPath), ArchiveFormat::kZip,
      [&](const ArchiveEntry& e, const ArchiveDataReader&) -> Status {
        // Folders do not count towards the file limit, but a skill never
        // has this many entries of any kind.
        if (entries.size() >= kSkillMaxEntries) return fail(kSkillTooBig);
        entries.push_back(SkillZipEntry{.name = e.path,
                                        .directory = e.type == ArchiveEntry::Type::kDirectory,
                                        .link = e.type == ArchiveEntry::Type::kSymlink ||
                                                e.type == ArchiveEntry::Type::kHardLink,
                                        .size = e.size});
        return ok();
      });
  if (!walked) {
    if (walked.error().message() == kSkillTooBig) return fail(kSkillTooBig);
    return fail(walked.error().is(errArchiveRefused) ? kUnsafePath : kNotZip);
  }
  return entries;
}

// Writes the skill's entries below target. The archive is read a second
// time, so every rule that keeps writes inside target and within the limits
// is applied again to what is actually read.
Status extractSkillZip(const SkillArchiveTools& tools, const std::string& zipPath,
                       const std::string& prefix, const std::string& target) {
  if (::mkdir(target.c_str(), 0755) != 0)
    return fail("mkdir " + target + ": " + std::strerror(errno));
  std::uint64_t files = 0, bytes = 0;
  return walkArchive(
      ArchiveSource::file(zipPath), ArchiveFormat::kZip,
      [&](const ArchiveEntry& e, const ArchiveDataReader& read) -> Status {
        if (macMetadata(e.path) || !e.path.starts_with(prefix)) return ok();
        if (e.type == ArchiveEntry::Type::kSymlink || e.type == ArchiveEntry::Type::kHardLink)
          return fail(kLinkEntry);
        std::string rest = e.path.substr(prefix.size());
        if (rest.empty() || rest == "/") return ok();
        auto path = tools.archivePath(target, rest);
        if (!path) return fail(kUnsafePath);
        if (e.type == ArchiveEntry::Type::kDirectory) {
          std::error_code ec;
          std::filesystem::create_directories(*path, ec);
          if (ec) return fail("mkdir " + *path + ": " + ec.message());
          if (::chmod(path->c_str(), 0755) != 0)
            return fail("chmod " + *path + ": " + std::strerror(errno));
          return ok();
        }
        if (e.type != ArchiveEntry::Type::kFile) return fail(kUnsafePath);
        bytes += e.size;
        if (++files > kSkillMaxFiles || bytes > kSkillMaxBytes) return fail(kSkillTooBig);
        // Readable by the agent, never writable by other users.
        mode_t mode = (static_cast<mode_t>(e.mode) | 0644) & 0755;
        QV_TRY(tools.writeArchiveFile(*path, mode, read, e.size));
        // One more read past the declared size: more data means the header
        // lied, and the end of the entry is where its CRC is checked.
        char extra[1];
        QV_ASSIGN_OR_RETURN(std::size_t more, read(extra, sizeof extra));
        if (more != 0) return fail("archive entry longer than declared: " + rest);
        return ok();
      });
}

}  // namespace

Result<SkillZipLayout> skillZipLayout(const SkillArchiveTools& tools,
                                      const std::vector<SkillZipEntry>& entries,
                                      const std::string& zipPath,
                                      const std::string& validationRoot) {
  std::set<std::string> names, tops;
  std::uint64_t count = 0, total = 0;
  for (const auto& e : entries) {
    if (e.name.find('\0') != std::string::npos || !tools.archivePath(validationRoot, e.name))
      return fail(kUnsafePath);
    if (e.link) return fail(kLinkEntry);
    if (macMetadata(e.name)) continue;
    if (!e.directory) {
      total += e.size;
      if (++count > kSkillMaxFiles || total > kSkillMaxBytes) return fail(kSkillTooBig);
    }
    std::string name = e.name;
    if (name.ends_with('/')) name.pop_back();
    names.insert(name);
    std::string top = name.substr(0, name.find('/'));
    if (!top.starts_with('.')) tops.insert(top);
  }
  if (names.contains("SKILL.md")) {
    std::string last = zipPath.substr(zipPath.rfind('/') + 1);
    auto dot = last.rfind('.');
    return SkillZipLayout{"", dot == std::string::npos ? last : last.substr(0, dot)};
  }
  if (tops.size() == 1 && names.contains(*tops.begin() + "/SKILL.md"))
    return SkillZipLayout{*tops.begin() + "/", *tops.begin()};
  return fail(kNoSkill);
}

Result<SkillList> ImportSkillZipWithName(const SkillArchiveTools& tools, const std::string& home,
                                         const std::string& agent, const std::string& zipPath,
                                         const std::string& name) {
  QV_ASSIGN_OR_RETURN(std::string agentDir, skillAgentDir(home, agent));
  QV_ASSIGN_OR_RETURN(auto entries, readEntries(zipPath));
  QV_ASSIGN_OR_RETURN(auto layout,
                      skillZipLayout(tools, entries, zipPath, tempDir() + "/quorvantix-zip-check"));
  std::string folder(trimSpace(name));
  if (folder.empty()) folder = layout.folder;
  if (std::string problem = skillDirProblem(folder); !problem.empty())
    return fail("Skill " + problem);
  const std::string placed = agentDir + "/" + folder;
  struct stat st {};
  if (::lstat(placed.c_str(), &st) == 0 || errno != ENOENT) return fail(kSkillNameTaken);

  std::error_code ec;
  if (!std::filesystem::is_directory(agentDir, ec)) {
    std::filesystem::create_directories(agentDir, ec);
    if (ec) return fail("mkdir " + agentDir + ": " + ec.message());
    ::chmod(agentDir.c_str(), 0755);
  }
  std::string work = agentDir + "/.quorvantix-zip-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr)
    return fail("mkdtemp " + agentDir + ": " + std::strerror(errno));
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)removeAll(path); }  // on every way out; nothing left to report it to
  } cleanup{work};
  QV_TRY(extractSkillZip(tools, zipPath, layout.prefix, work + "/skill"));
  if (Status moved = renameNoReplace(work + "/skill", placed); !moved) {
    if (::lstat(placed.c_str(), &st) == 0) return fail(kSkillNameTaken);  // appeared meanwhile
    return fail(moved.error());
  }
  auto list = ImportSkill(home, agent, folder);
  if (!list) {
    (void)removeAll(placed);  // the import's own error is the one to report
    return fail(list.error());
  }
  return list;
}

Result<SkillList> ImportSkillZip(const SkillArchiveTools& tools, const std::string& home,
                                 const std::string& agent, const std::string& zipPath) {
  return ImportSkillZipWithName(tools, home, agent, zipPath, "");
}

}  // namespace qv::extensions
