#include "runtime/platform/login_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "core/core.h"
#include "installer/tool_manager.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {
namespace {

constexpr std::string_view kStart = "# quorvantix-path-start";
constexpr std::string_view kEnd = "# quorvantix-path-end";

// The profiles a login bash looks for, in its order: it reads the first that
// exists and no other.
constexpr const char* kBashProfiles[] = {".bash_profile", ".bash_login", ".profile"};

// Every profile a block may stand in: ~/.zprofile and bash's three.
std::vector<std::string> allProfiles(const std::string& home) {
  std::vector<std::string> out = {core::joinPath(home, ".zprofile")};
  for (const char* name : kBashProfiles) out.push_back(core::joinPath(home, name));
  return out;
}

std::string profileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The names of the profiles the engine created, one a line.
Result<std::vector<std::string>> readCreatedProfiles(const std::string& home) {
  const std::string record = createdProfilesRecord(home);
  auto text = readFile(record);
  if (!text) return fail(text.error().wrapped("无法读取 " + record + "："));
  std::vector<std::string> names;
  std::string_view rest = text->has_value() ? std::string_view(**text) : std::string_view();
  while (!rest.empty()) {
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    if (nl > 0) names.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(std::min(nl + 1, rest.size()));
  }
  return names;
}

Status writeCreatedProfiles(const std::string& home, const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + "\n";
  QV_TRY(makeDirs(core::Paths{home}.Dir(), 0700));
  return writeFileAtomic(createdProfilesRecord(home), text, 0600);
}

std::string normalizeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Reads a profile (through a symbolic link); a missing file is reported as
// absent, not as an error.
Result<std::optional<std::string>> readProfile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error().wrapped("无法读取 " + path + "："));
  return text;
}

// Writes a profile atomically, through a symbolic link to its target, with
// the file's current permission bits (0600 for a new file).
Status writeProfile(const std::string& path, const std::string& text) {
  std::string target = core::resolveLink(path);
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return writeFileAtomic(target, text, mode);
}

}  // namespace

std::string toolBinDir(const std::string& home) {
  return core::joinPath(installer::toolRoot(home), "bin");
}

std::string pathBlock(std::string_view folder) {
  // A login shell that is not interactive (scripts, editors and task runners
  // start tools so) stops reading the rc files before their block, so the
  // Codex key is loaded here too.
  return std::string(kStart) + "\nexport PATH=" + shellQuote(folder) + ":$PATH\n" +
         core::kCodexEnvLoader + "\n" + std::string(kEnd);
}

std::string stripPathBlock(std::string_view text) {
  std::string norm = normalizeNewlines(text);
  std::vector<std::string_view> lines;
  std::string_view rest = norm;
  while (true) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  // The last element is what follows the final "\n" (empty when the text
  // ended with a line break), so joining with "\n" keeps that break.
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == kEnd) continue;
    if (lines[i] == kStart) {
      std::size_t end = i + 1;
      while (end < lines.size() && lines[end] != kEnd) ++end;
      if (end < lines.size()) {
        i = end;
      }
      // A start marker with no end marker: only that line is dropped.
      continue;
    }
    kept.push_back(lines[i]);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(kept[i]);
  }
  return out;
}

std::string bashLoginProfile(const std::string& home) {
  for (const char* name : kBashProfiles) {
    const std::string path = core::joinPath(home, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && ::access(path.c_str(), R_OK) == 0) return path;
  }
  return core::joinPath(home, kBashProfiles[0]);
}

std::string createdProfilesRecord(const std::string& home) {
  return core::joinPath(core::Paths{home}.Dir(), "created-profiles");
}

Status removeUserPath(const std::string& home) {
  QV_ASSIGN_OR_RETURN(auto created, readCreatedProfiles(home));
  for (const auto& path : allProfiles(home)) {
    QV_ASSIGN_OR_RETURN(auto text, readProfile(path));
    if (!text) continue;
    std::string kept = stripPathBlock(*text);
    // A profile the engine made for its block goes with it when nothing else
    // was put in, so the home is left as it was before the install. A user's
    // own empty profile stays: an empty ~/.bash_profile still hides the other
    // two from bash.
    struct stat st {};
    const bool ours = std::find(created.begin(), created.end(), profileName(path)) != created.end();
    if (kept.empty() && ours && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
      return fail("无法删除 " + path + "：" + std::strerror(errno));
    }
    if (kept == normalizeNewlines(*text)) continue;
    QV_TRY(writeProfile(path, kept));
  }
  // Every profile is handled: what is left of the engine's files is the
  // user's now.
  const std::string record = createdProfilesRecord(home);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT)
    return fail("无法删除 " + record + "：" + std::strerror(errno));
  return ok();
}

Status ensureUserPath(const std::string& home, const std::string& folder) {
  const std::string block = pathBlock(folder);
  const std::string profiles[] = {core::joinPath(home, ".zprofile"), bashLoginProfile(home)};
  // Every profile that needs the block is checked before the first is
  // written, so a locked one is named and leaves the other as it was.
  for (const auto& path : profiles) {
    QV_ASSIGN_OR_RETURN(auto text, readProfile(path));
    if (text && normalizeNewlines(*text).find(block) != std::string::npos) continue;
    if (!checkReplaceable(core::resolveLink(path))) return fail(core::fileLocked(home, path));
  }
  QV_ASSIGN_OR_RETURN(auto created, readCreatedProfiles(home));
  for (const auto& path : profiles) {
    QV_ASSIGN_OR_RETURN(auto text, readProfile(path));
    if (!text) {
      // Recorded before the file is made, so that a kill in between never
      // leaves a profile of ours that removal takes for the user's.
      const std::string name = profileName(path);
      if (std::find(created.begin(), created.end(), name) == created.end()) {
        created.push_back(name);
        QV_TRY(writeCreatedProfiles(home, created));
      }
    }
    std::string norm = normalizeNewlines(text.value_or(""));
    if (norm.find(block) != std::string::npos) continue;
    std::string out = stripPathBlock(norm);
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += block;
    out.push_back('\n');
    QV_TRY(writeProfile(path, out));
  }
  return ok();
}

Status Platform::ensurePersistentToolPath() const {
  const std::string& home = homeDir();
  if (home.empty()) return fail("找不到用户主目录");
  QV_TRY(removeUserPath(home));
  return ensureUserPath(home, toolBinDir(home));
}

Status Platform::removePersistentToolPath() const {
  const std::string& home = homeDir();
  if (home.empty()) return fail("找不到用户主目录");
  return removeUserPath(home);
}

}  // namespace qv::runtime
