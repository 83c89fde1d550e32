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
#include "core/core.h"
#include "extensions/skills.h"
#include "extensions/skills_internal.h"

namespace qv::extensions {
namespace {

constexpr char kUnsafePath[] = "压缩包里有不安全的路径，已拒绝导入";
constexpr char kLinkEntry[] = "压缩包里有链接文件，已拒绝导入";
constexpr char kNotZip[] = "这不是可以打开的 zip 文件";
constexpr std::size_t kSkillMaxEntries = 50000;
constexpr char kNoSkill[] = "压缩包里没有找到唯一的 SKILL.md，请确认它是一个 Skill";
constexpr char kNotWritten[] = "没能把 Skill 写进助手目录，请检查这个文件夹的权限后重试";

// The refusals below are the user's sentences already; every other failure
// of the extraction (the archive reader's, the file system's) is English
// with paths of this machine, and is put into words of ours first.
const Sentinel kSaid{"skill zip refusal"};
// A failure of the archive reader while an entry's data was read.
const Sentinel kReadFailed{"skill zip entry unreadable"};

std::unexpected<Error> refuse(std::string text) { return fail(std::move(text), &kSaid); }

// An entry's name as a refusal shows it: the name inside the archive, with
// control characters as "?" and cut after 120 bytes (never inside a
// character).
std::string shownName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (out.size() >= 120 && (c & 0xC0) != 0x80) {
      out += "…";
      break;
    }
    out.push_back(c < 0x20 || c == 0x7f ? '?' : name[i]);
  }
  return out;
}

// The user's words for a failure of the extraction; entry is the name of
// the entry it happened at, empty when it happened outside one.
Error inWords(const Error& e, std::string_view entry) {
  if (e.is(kSaid)) return e;
  if (lacksSpace(e)) return Error(core::kDiskFullMessage, &kSaid);
  const std::string shown = entry.empty() ? std::string() : "（" + shownName(entry) + "）";
  if (e.is(kReadFailed) || e.message().starts_with("archive entry") || entry.empty())
    return Error("Skill 压缩包已损坏或不受支持" + shown + "，已拒绝导入", &kSaid);
  if (e.message().find(std::strerror(EEXIST)) != std::string::npos)
    return Error("Skill 压缩包里有重复的文件" + shown + "，已拒绝导入", &kSaid);
  return Error(kNotWritten, &kSaid);
}

// A failure of a step around the extraction (folders made, the move into
// place), in the user's words.
std::unexpected<Error> notWritten(const Error& e) {
  return fail(lacksSpace(e) ? core::kDiskFullMessage : kNotWritten);
}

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
  if (Status made = makeFolder(target, 0755); !made) return notWritten(made.error());
  std::uint64_t files = 0, bytes = 0;
  auto entry = [&](const ArchiveEntry& e, const ArchiveDataReader& rawRead) -> Status {
    if (macMetadata(e.path) || !e.path.starts_with(prefix)) return ok();
    if (e.type == ArchiveEntry::Type::kSymlink || e.type == ArchiveEntry::Type::kHardLink)
      return refuse(kLinkEntry);
    // The reader's failures (a bad CRC, an entry that needs a passphrase,
    // a compression it does not know) are marked as the archive's fault.
    const ArchiveDataReader read = [&](char* buf, std::size_t size) -> Result<std::size_t> {
      auto got = rawRead(buf, size);
      if (!got) return fail(got.error().message(), &kReadFailed);
      return got;
    };
    std::string rest = e.path.substr(prefix.size());
    if (rest.empty() || rest == "/") return ok();
    auto path = confinedArchivePath(target, rest);
    if (!path) return refuse(kUnsafePath);
    if (e.type == ArchiveEntry::Type::kDirectory) {
      // The folders it implies are made as the archive lists them (0755);
      // one a file's path implied before (0700) is opened up to that.
      QV_TRY(makeDirs(*path, 0755));
      if (::chmod(path->c_str(), 0755) != 0) return fail(errnoError("chmod", *path, errno));
      return ok();
    }
    if (e.type != ArchiveEntry::Type::kFile) return refuse(kUnsafePath);
    bytes += e.size;
    if (++files > kSkillMaxFiles || bytes > kSkillMaxBytes) return refuse(kSkillTooBig);
    // Readable by the agent, never writable by other users.
    mode_t mode = (static_cast<mode_t>(e.mode) | 0644) & 0755;
    QV_TRY(tools.writeArchiveFile(*path, mode, read, e.size));
    // One more read past the declared size: more data means the header
    // lied, and the end of the entry is where its CRC is checked.
    char extra[1];
    QV_ASSIGN_OR_RETURN(std::size_t more, read(extra, sizeof extra));
    if (more != 0) return fail("archive entry longer than declared: " + rest);
    return ok();
  };
  Status walked = walkArchive(ArchiveSource::file(zipPath), ArchiveFormat::kZip,
                              [&](const ArchiveEntry& e, const ArchiveDataReader& read) -> Status {
                                Status done = entry(e, read);
                                if (!done) return fail(inWords(done.error(), e.path));
                                return ok();
                              });
  if (!walked) return fail(inWords(walked.error(), ""));
  return ok();
}

}  // namespace

Result<SkillZipLayout> skillZipLayout(const std::vector<SkillZipEntry>& entries,
                                      const std::string& zipPath,
                                      const std::string& validationRoot) {
  std::set<std::string> names, tops;
  std::uint64_t count = 0, total = 0;
  for (const auto& e : entries) {
    if (e.name.find('\0') != std::string::npos || !confinedArchivePath(validationRoot, e.name))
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

Result<SkillList> SkillLibrary::ImportSkillZipWithName(const SkillArchiveTools& tools,
                                                       core::Agent agent,
                                                       const std::string& zipPath,
                                                       const std::string& name) {
  const std::string agentDir = skillAgentDir(paths_, agent);
  QV_ASSIGN_OR_RETURN(auto entries, readEntries(zipPath));
  QV_ASSIGN_OR_RETURN(auto layout,
                      skillZipLayout(entries, zipPath, tools.tempDir + "/quorvantix-zip-check"));
  std::string folder(trimSpace(name));
  if (folder.empty()) folder = layout.folder;
  if (std::string problem = skillDirProblem(folder); !problem.empty())
    return fail("Skill " + problem);
  const std::string placed = agentDir + "/" + folder;
  struct stat st {};
  if (::lstat(placed.c_str(), &st) == 0 || errno != ENOENT) return fail(kSkillNameTaken);

  std::error_code ec;
  if (!std::filesystem::is_directory(agentDir, ec)) {
    if (auto made = makeDirs(agentDir, 0755); !made) return notWritten(made.error());
  }
  std::string work = agentDir + "/.quorvantix-zip-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return notWritten(errnoError("mkdtemp", agentDir, errno));
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)removeAll(path); }  // on every way out; nothing left to report it to
  } cleanup{work};
  QV_TRY(extractSkillZip(tools, zipPath, layout.prefix, work + "/skill"));
  if (Status moved = renameNoReplace(work + "/skill", placed); !moved) {
    if (::lstat(placed.c_str(), &st) == 0) return fail(kSkillNameTaken);  // appeared meanwhile
    return notWritten(moved.error());
  }
  auto list = ImportSkill(agent, folder);
  if (!list) {
    (void)removeAll(placed);  // the import's own error is the one to report
    return fail(list.error());
  }
  return list;
}

Result<SkillList> SkillLibrary::ImportSkillZip(const SkillArchiveTools& tools, core::Agent agent,
                                               const std::string& zipPath) {
  return ImportSkillZipWithName(tools, agent, zipPath, "");
}

}  // namespace qv::extensions
