#include "runtime/platform/login_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::vector<std::string> profiles(const std::string& home) {
  return {core::joinPath(home, ".zprofile"), core::joinPath(home, ".bash_profile")};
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

std::string toolBinDir() { return core::joinPath(installer::toolRoot(homeDir()), "bin"); }

std::string pathBlock(std::string_view folder) {
  return std::string(kStart) + "\nexport PATH=" + shellQuote(folder) + ":$PATH\n" +
         std::string(kEnd);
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

Status removeUserPath(const std::string& home) {
  for (const auto& path : profiles(home)) {
    QV_ASSIGN_OR_RETURN(auto text, readProfile(path));
    if (!text) continue;
    std::string kept = stripPathBlock(*text);
    if (kept == normalizeNewlines(*text)) continue;
    // A profile that held nothing but our block was made for it: it goes
    // with the block, so the home is left as it was before the install.
    struct stat st {};
    if (kept.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
      return fail("无法删除 " + path + "：" + std::strerror(errno));
    }
    QV_TRY(writeProfile(path, kept));
  }
  return ok();
}

Status ensureUserPath(const std::string& home, const std::string& folder) {
  const std::string block = pathBlock(folder);
  for (const auto& path : profiles(home)) {
    QV_ASSIGN_OR_RETURN(auto text, readProfile(path));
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

Status ensurePersistentToolPath() {
  std::string home = homeDir();
  if (home.empty()) return fail("找不到用户主目录");
  QV_TRY(removeUserPath(home));
  return ensureUserPath(home, toolBinDir());
}

Status removePersistentToolPath() {
  std::string home = homeDir();
  if (home.empty()) return fail("找不到用户主目录");
  return removeUserPath(home);
}

}  // namespace qv::runtime
