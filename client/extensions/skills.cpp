// The skill library and the agents' skills folders, each operation under the
// library's own lock.
#include "extensions/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/core.h"
#include "extensions/skills_internal.h"
#include "extensions/store_files.h"

namespace qv::extensions {
namespace {

constexpr char kSkillCorrupt[] = "Skills 记录已损坏，原文件未改动";
constexpr char kSkillNotFound[] = "没有找到这个 Skill";
constexpr char kLinkedFolder[] = "这是链接文件夹，暂不支持纳入管理";

bool lstatOf(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// The names in a folder in byte order, "." and ".." left out.
Result<std::vector<std::string>> folderNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(errnoText("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(errnoText("read", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// A code point of valid UTF-8 text at i, with its length.
std::uint32_t codePointAt(std::string_view s, std::size_t i, std::size_t n) {
  auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c;
  std::uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Copies one regular file; the source is opened without following a link
// and must still be a regular file.
Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(errnoText("open", from, errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } inCloser{in};
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return fail("open " + from + ": not a file");
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return fail(errnoText("create", to, errno));
  // The copy's mode is the one asked for, whatever the umask took away.
  if (::fchmod(out, mode) != 0) {
    int err = errno;
    ::close(out);
    return fail(errnoText("chmod", to, err));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(out);
      return fail(errnoText("read", from, err));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::close(out);
        return fail(errnoText("write", to, err));
      }
      done += w;
    }
  }
  if (::close(out) != 0) return fail(errnoText("close", to, errno));
  return ok();
}

struct CopyCount {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

Status copyTree(const std::string& source, const std::string& target, const std::string& rel,
                CopyCount& count) {
  // The top folder is usually the placement's own, made already; every
  // folder below it is made here, its mode set whatever the umask.
  if (!rel.empty() || !pathExists(target)) QV_TRY(makeFolder(target, 0755));
  QV_ASSIGN_OR_RETURN(auto names, folderNames(source));
  for (const auto& name : names) {
    const std::string from = source + "/" + name;
    const std::string to = target + "/" + name;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (path == kSkillMarker) continue;
    struct stat st {};
    if (!lstatOf(from, st)) return fail(errnoText("stat", from, errno));
    if (S_ISDIR(st.st_mode)) {
      QV_TRY(copyTree(from, to, path, count));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    ++count.files;
    count.bytes += static_cast<std::uint64_t>(st.st_size);
    if (count.files > kSkillMaxFiles || count.bytes > kSkillMaxBytes) return fail(kSkillTooBig);
    QV_TRY(copyFile(from, to, (st.st_mode & 0777) | 0200));
  }
  return ok();
}

Status writeMarker(const std::string& folder, std::string_view word) {
  const std::string path = folder + "/" + kSkillMarker;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errnoText("create", path, errno));
  std::string text = std::string(word) + "\n";
  bool good = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fchmod(fd, 0644) == 0;
  int err = errno;
  if (::close(fd) != 0 && good) {
    good = false;
    err = errno;
  }
  if (!good) return fail(errnoText("write", path, err));
  return ok();
}

// The marker's few bytes; never blocks on a pipe and never follows a link.
std::string readMarkerWord(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(64, '\0');
  struct stat st {};
  ssize_t n =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, text.data(), text.size()) : -1;
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

std::string lastElement(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A folder of the skills' own, made with its missing parents, each given
// exactly mode; a folder already there keeps the mode it has.
Status makeDir(const std::string& dir, mode_t mode) { return makeDirs(dir, mode); }

// Names compared the way a file system that ignores case would see them, so
// a skill never takes the library copy of another whose name differs only
// in letter case.
std::string folded(std::string_view name) { return asciiLower(name); }

std::string recordsJson(const SkillList& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : list) {
    nlohmann::ordered_json r;
    r["dir"] = s.dir;
    r["name"] = s.name;
    if (!s.description.empty()) r["description"] = s.description;
    if (!s.origin.empty()) r["origin"] = s.origin;
    r["enabled"] = false;
    r["managed"] = false;
    out.push_back(std::move(r));
  }
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// ---- internal operations ----

std::string skillAgentDir(const core::Paths& paths, core::Agent agent) {
  switch (agent) {
    case core::Agent::Claude:
      return core::joinPath(paths.ClaudeDir(), "skills");
    case core::Agent::Codex:
      return core::joinPath(paths.CodexDir(), "skills");
  }
  return {};
}

std::string skillRoot(const std::string& home) {
  return core::joinPath(home, ".quorvantix/skills");
}
std::string skillIndexPath(const std::string& home) { return skillRoot(home) + "/index.json"; }
std::string skillFiles(const std::string& home, const std::string& dir) {
  return skillRoot(home) + "/files/" + dir;
}

Result<SkillList> loadSkills(const std::string& home) {
  // Unlike the other stores, an index holding null is not a library.
  QV_ASSIGN_OR_RETURN(const Json doc, loadStoreArray(skillIndexPath(home), kSkillCorrupt, false));
  SkillList list;
  for (const auto& r : doc) {
    if (!r.is_object()) return fail(kSkillCorrupt);
    Skill s;
    for (auto [key, field] :
         {std::pair{"dir", &s.dir}, std::pair{"name", &s.name},
          std::pair{"description", &s.description}, std::pair{"origin", &s.origin}}) {
      auto it = r.find(key);
      if (it == r.end() || it->is_null()) continue;
      if (!it->is_string()) return fail(kSkillCorrupt);
      *field = it->get<std::string>();
    }
    // A record whose name could not be a folder would lead the library's
    // paths elsewhere: the file is damaged, not a skill.
    if (!skillDirProblem(s.dir).empty()) return fail(kSkillCorrupt);
    list.push_back(std::move(s));
  }
  return list;
}

Status saveSkills(const std::string& home, const SkillList& list) {
  return writeStore(skillIndexPath(home), recordsJson(list));
}

bool isSkillFolder(const std::string& path) {
  struct stat st {};
  if (!lstatOf(path, st) || !S_ISDIR(st.st_mode)) return false;
  // SKILL.md itself must be a regular file: a linked one would not be
  // copied, and the copy would then be no skill.
  return lstatOf(path + "/SKILL.md", st) && S_ISREG(st.st_mode);
}

bool linkedSkillFolder(const std::string& path) {
  struct stat st {};
  if (!lstatOf(path, st) || S_ISDIR(st.st_mode)) return false;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::stat((path + "/SKILL.md").c_str(), &st) == 0;
}

bool hasMarker(const std::string& path) {
  struct stat st {};
  return lstatOf(path + "/" + kSkillMarker, st);
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail("remove " + path + ": " + ec.message());
  return ok();
}

Status copySkill(const std::string& source, const std::string& target) {
  struct stat st {};
  if (!lstatOf(source, st)) return fail(errnoText("stat", source, errno));
  if (!S_ISDIR(st.st_mode)) return fail("open " + source + ": not a folder");
  CopyCount count;
  return copyTree(source, target, "", count);
}

Status placeSkill(const std::string& source, const std::string& target, std::string_view marker) {
  const std::string sibling = parentFolder(target) + "/.quorvantix-tmp-" + lastElement(target);
  QV_TRY(removeAll(sibling));
  QV_TRY(makeFolder(sibling, 0755));
  auto undo = [&](Error e) -> Status {
    (void)removeAll(sibling);  // the error being reported is the one that matters
    return fail(std::move(e));
  };
  if (Status s = copySkill(source, sibling); !s) return undo(s.error());
  if (!marker.empty()) {
    if (Status s = writeMarker(sibling, marker); !s) return undo(s.error());
  }
  // Never over a folder that appeared meanwhile, even an empty one.
  if (Status s = renameNoReplace(sibling, target); !s) return undo(s.error());
  return ok();
}

SkillState skillState(const std::string& agentDir, const std::string& dir) {
  struct stat st {};
  const std::string path = agentDir + "/" + dir;
  if (!lstatOf(path, st) && errno == ENOENT) return {};
  if (isSkillFolder(path) && hasMarker(path)) return {.enabled = true};
  return {.conflict = true};
}

Result<SkillList> listSkills(const core::Paths& paths, core::Agent agent) {
  const std::string agentDir = skillAgentDir(paths, agent);
  QV_ASSIGN_OR_RETURN(SkillList library, loadSkills(paths.Home));
  SkillList out;
  std::vector<std::string> held;
  for (const auto& record : library) {
    Skill s = record;
    s.managed = true;
    auto state = skillState(agentDir, s.dir);
    s.enabled = state.enabled;
    s.conflict = state.conflict;
    s.unsupported.clear();
    held.push_back(folded(s.dir));
    out.push_back(std::move(s));
  }
  if (auto names = folderNames(agentDir)) {
    for (const auto& name : *names) {
      if (name.starts_with('.')) continue;
      if (std::find(held.begin(), held.end(), folded(name)) != held.end()) continue;
      const std::string path = agentDir + "/" + name;
      Skill s;
      if (isSkillFolder(path)) {
        s.unsupported = skillDirProblem(name);
      } else if (linkedSkillFolder(path)) {
        s.unsupported = kLinkedFolder;
      } else {
        continue;
      }
      auto meta = readSkillMeta(path, name);
      s.dir = name;
      s.name = std::move(meta.name);
      s.description = std::move(meta.description);
      s.enabled = true;
      out.push_back(std::move(s));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) {
    if (a.managed != b.managed) return a.managed;
    return asciiLower(a.name) < asciiLower(b.name);
  });
  return out;
}

Status disableSkill(const std::string& home, const std::string& agentDir, const std::string& dir) {
  // Names that begin with a dot are no skill's, so these never meet a
  // library copy of another skill.
  const std::string files = skillFiles(home, dir);
  const std::string fresh = skillRoot(home) + "/files/.quorvantix-new-" + dir;
  const std::string old = skillRoot(home) + "/files/.quorvantix-old-" + dir;
  const std::string agentCopy = agentDir + "/" + dir;
  QV_TRY(removeAll(fresh));
  if (Status s = placeSkill(agentCopy, fresh, ""); !s) {
    // Without a copy in the library, removing the agent's folder would lose
    // the user's changes: the folder stays where it is.
    return fail("没能停用这个 Skill，助手目录里的文件夹已保留：" + s.error().message());
  }
  QV_TRY(removeAll(old));
  struct stat st {};
  if (lstatOf(files, st)) {
    if (Status s = renameNoReplace(files, old); !s) {
      (void)removeAll(fresh);  // the library keeps its previous copy
      return s;
    }
  }
  if (Status s = renameNoReplace(fresh, files); !s) {
    if (lstatOf(old, st)) (void)renameNoReplace(old, files);  // back as it was
    (void)removeAll(fresh);
    return s;
  }
  (void)removeAll(old);  // a leftover is replaced by the next disable
  if (!removeAll(agentCopy)) return fail("没能停用这个 Skill，请关闭正在使用它的程序后再试");
  return ok();
}

// ---- exported operations ----

std::string skillDirProblem(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !validUTF8(name)) return "文件夹名无效";
  if (name.front() == '.') return "以点开头的文件夹不会被助手读取";
  if (codePointCount(name) > 64) return "文件夹名太长（超过 64 个字）";
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = utf8SequenceLength(name, i);
    std::uint32_t cp = codePointAt(name, i, n);
    bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    bool reserved = cp < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(cp)) !=
                                     std::string_view::npos;
    if (control || reserved) return "文件夹名含有不能使用的字符";
    i += n;
  }
  if (name.back() == ' ' || name.back() == '.') return "文件夹名不能以空格或点结尾";
  std::string lower = asciiLower(name.substr(0, name.find('.')));
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul")
    return "这是 Windows 保留的名字";
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
      lower[3] >= '1' && lower[3] <= '9')
    return "这是 Windows 保留的名字";
  return "";
}

std::string clip(std::string_view text, std::size_t n) {
  std::string clean;
  std::size_t count = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8SequenceLength(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    if (count == n) cut = clean.size();
    clean.append(text.substr(i, len));
    ++count;
    i += len;
  }
  if (count <= n) return clean;
  return clean.substr(0, cut) + "…";
}

SkillMeta readSkillMeta(const std::string& folder, const std::string& fallback) {
  SkillMeta meta{fallback, ""};
  // Never blocks on a pipe or a device named SKILL.md.
  int fd = ::open((folder + "/SKILL.md").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return meta;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(kSkillMetaBytes);
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a read error keeps what was read
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  const std::vector<std::string_view> lines = textLines(text);
  if (trimSpace(lines.front()) != "---") return meta;
  std::string name = fallback;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (trimSpace(lines[i]) == "---") break;
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trimSpace(lines[i].substr(0, colon));
    std::string_view value = trimSpace(lines[i].substr(colon + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (key == "name" && !value.empty()) name = value;
    if (key == "description") meta.description = value;
  }
  meta.name = clip(name, 80);
  meta.description = clip(meta.description, 240);
  return meta;
}

Result<SkillList> SkillLibrary::ListSkills(core::Agent agent) {
  std::lock_guard lock(mu_);
  return listSkills(paths_, agent);
}

Result<SkillList> SkillLibrary::ImportSkill(core::Agent agent, const std::string& dir) {
  std::lock_guard lock(mu_);
  const std::string agentDir = skillAgentDir(paths_, agent);
  if (std::string problem = skillDirProblem(dir); !problem.empty()) return fail("Skill " + problem);
  QV_ASSIGN_OR_RETURN(SkillList library, loadSkills(paths_.Home));
  for (const auto& s : library)
    if (folded(s.dir) == folded(dir)) return fail("已经有同名的 Skill");
  if (library.size() >= kMaxSkills) return fail("Skills 太多了，请先删掉一些");
  const std::string source = agentDir + "/" + dir;
  if (!isSkillFolder(source)) return fail("没有找到这个 Skill，或它缺少 SKILL.md");
  QV_TRY(makeDir(skillRoot(paths_.Home), 0700));
  QV_TRY(makeDir(skillRoot(paths_.Home) + "/files", 0700));
  QV_TRY(removeAll(skillFiles(paths_.Home, dir)));
  QV_TRY(placeSkill(source, skillFiles(paths_.Home, dir), ""));
  if (!writeMarker(source, "imported")) return fail("没能标记这个 Skill，原文件未改动");
  auto meta = readSkillMeta(source, dir);
  library.push_back(Skill{.dir = dir,
                          .name = std::move(meta.name),
                          .description = std::move(meta.description),
                          .origin = std::string(core::agentId(agent)),
                          .enabled = false,
                          .managed = false,
                          .conflict = false,
                          .unsupported = ""});
  if (Status s = saveSkills(paths_.Home, library); !s) {
    ::unlink((source + "/" + kSkillMarker).c_str());
    return fail(s.error());
  }
  return listSkills(paths_, agent);
}

namespace {

// The library record named dir: the exact name, else the one that differs
// only in letter case.
const Skill* findSkill(const SkillList& library, const std::string& dir) {
  for (const auto& s : library)
    if (s.dir == dir) return &s;
  for (const auto& s : library)
    if (folded(s.dir) == folded(dir)) return &s;
  return nullptr;
}

}  // namespace

Result<SkillList> SkillLibrary::SetSkillEnabled(core::Agent agent, const std::string& dir,
                                                bool on) {
  std::lock_guard lock(mu_);
  const std::string agentDir = skillAgentDir(paths_, agent);
  QV_ASSIGN_OR_RETURN(SkillList library, loadSkills(paths_.Home));
  const Skill* found = findSkill(library, dir);
  if (found == nullptr) return fail(kSkillNotFound);
  const std::string name = found->dir;
  auto state = skillState(agentDir, name);
  if (on) {
    if (state.conflict) return fail(kSkillNameTaken);
    if (!state.enabled) {
      QV_TRY(makeDir(agentDir, 0755));
      if (Status s = placeSkill(skillFiles(paths_.Home, name), agentDir + "/" + name, "enabled");
          !s)
        return fail("没能启用这个 Skill：" + s.error().message());
    }
  } else if (state.enabled) {
    QV_TRY(disableSkill(paths_.Home, agentDir, name));
  }
  return listSkills(paths_, agent);
}

Result<SkillList> SkillLibrary::DeleteSkill(core::Agent agent, const std::string& dir) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(SkillList library, loadSkills(paths_.Home));
  const Skill* found = findSkill(library, dir);
  if (found == nullptr) return fail(kSkillNotFound);
  const std::string name = found->dir;
  for (core::Agent a : core::kAllAgents) {
    const std::string agentDir = skillAgentDir(paths_, a);
    if (skillState(agentDir, name).enabled)
      return fail("请先在 Claude Code 和 Codex 里都停用它，再删除");
  }
  std::erase_if(library, [&](const Skill& s) { return s.dir == name; });
  QV_TRY(saveSkills(paths_.Home, library));
  (void)removeAll(
      skillFiles(paths_.Home, name));  // the record is gone; a leftover copy is harmless
  return listSkills(paths_, agent);
}

Status SkillLibrary::clearSkills() {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(SkillList library, loadSkills(paths_.Home));
  for (core::Agent agent : core::kAllAgents) {
    const std::string agentDir = skillAgentDir(paths_, agent);
    for (const auto& s : library) {
      if (!skillState(agentDir, s.dir).enabled) continue;
      const std::string marker = agentDir + "/" + s.dir + "/" + kSkillMarker;
      if (s.origin == core::agentId(agent) && trimSpace(readMarkerWord(marker)) == "imported") {
        if (::unlink(marker.c_str()) != 0) return fail(errnoText("remove", marker, errno));
        continue;
      }
      QV_TRY(disableSkill(paths_.Home, agentDir, s.dir));
    }
  }
  return ok();
}

}  // namespace qv::extensions
