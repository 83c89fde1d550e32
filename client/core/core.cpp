// Paths, the origin/key/model rules and the two file primitives every writer
// shares.
#include "core/core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/primitives.h"

namespace qv::core {

// Builds the paths of the managed files from a home folder and the agents' folders, checks the
// origin, key and model name meant for those files, and supplies the steps for reading, link
// resolving, deleting and line editing. Path building is string joining, except that an agent's
// folder may come from a background lookup that get() waits for, and ClaudeState looks at the
// disk. The key and model checks take their patterns from the one set behind patterns().
// splitLines, dropBlock and joinLines fit together: they pass a text along as lines without line
// feeds. Failures come back as Status or Result values.
const Sentinel ErrBadInput{"core: bad input"};
const Sentinel ErrConfigUnreadable{"core: config file unreadable"};
const Sentinel ErrFilesChanged{"core: files changed after our write; confirmation required"};
const Sentinel ErrFileLocked{"core: file locked"};

Error badInput() { return Error(ErrBadInput.name, &ErrBadInput); }
Error configUnreadable() { return Error(ErrConfigUnreadable.name, &ErrConfigUnreadable); }
Error filesChanged() { return Error(ErrFilesChanged.name, &ErrFilesChanged); }

Error fileLocked(const std::string& home, const std::string& path) {
  return Error("没法写入 " + homeName(home, path) +
                   "：这个文件被锁定了，或放在只读的位置。解除锁定后再试一次。",
               &ErrFileLocked);
}

// With home /Users/a, /Users/a/.codex/config.toml becomes ~/.codex/config.toml, while
// /opt/config.toml has a relative path starting with ../ and is cut to config.toml. The test
// includes the slash, so a file in home named ..notes still counts as inside.
std::string homeName(const std::string& home, const std::string& path) {
  if (auto rel = relPath(cleanPath(home), cleanPath(path));
      rel && *rel != ".." && !rel->starts_with("../")) {
    return "~/" + *rel;
  }
  const std::string clean = cleanPath(path);
  return clean.substr(clean.rfind('/') + 1);
}

// ---------------------------------------------------------------------------
// Line patterns.

namespace {

RE2::Options lineOptions() {
  // Latin-1 makes "." match any single byte but a line feed, so a line with
  // bytes that are not valid UTF-8 is still matched byte for byte.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_dot_nl(false);
  return o;
}

}  // namespace

// Only white space may stand between a key name and its equals sign, so modelKey does not match a
// model_provider line. The plain key patterns find a setting whoever wrote it; the "our" ones also
// demand the exact provider value or the trailing marker comment.
LinePatterns::LinePatterns()
    : relayKey("^[A-Za-z0-9._~+/=-]{1,200}$", lineOptions()),
      modelName("^[A-Za-z0-9._:-]+$", lineOptions()),
      providerKey("^[ \t]*model_provider[[:space:]]*=", lineOptions()),
      modelKey("^[ \t]*model[[:space:]]*=", lineOptions()),
      catalogKey("^[ \t]*model_catalog_json[[:space:]]*=", lineOptions()),
      ourProvider(R"re(^[ \t]*model_provider[[:space:]]*=[[:space:]]*"quorvantix"[[:space:]]*$)re",
                  lineOptions()),
      ourModel("^[ \t]*model[[:space:]]*=.*# quorvantix-model$", lineOptions()),
      ourCatalog("^[ \t]*model_catalog_json[[:space:]]*=.*# quorvantix-catalog$", lineOptions()),
      tableHeader(R"re(^[[:space:]]*\[)re", lineOptions()),
      ourTable(
          R"re(^[ \t]*\[[ \t]*model_providers[ \t]*\.[ \t]*("quorvantix"|'quorvantix'|quorvantix)[ \t]*\][ \t]*(#.*)?$)re",
          lineOptions()) {}

// Compiled on the first call and then shared; the language makes that first call thread-safe, and
// matching does not change an RE2 object.
const LinePatterns& patterns() {
  static const LinePatterns p;
  return p;
}

// PartialMatch accepts a hit anywhere in the text, so a pattern needs its own ^ and $ to bind the
// whole line. In RE2's default syntax $ is the very end of the text, so a trailing line feed is
// not forgiven.
bool lineMatches(const RE2& re, std::string_view line) {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re);
}

// ---------------------------------------------------------------------------
// Paths.

std::string Paths::Dir() const { return joinPath(Home, ".quorvantix"); }
std::string Paths::manifestPath() const {
  return joinPath(Home, ".quorvantix/backup-manifest.tsv");
}
std::string Paths::CodexEnv() const { return joinPath(Home, ".quorvantix/codex.env"); }
std::string Paths::CodexCatalog() const { return joinPath(Home, ".quorvantix/codex-catalog.json"); }
std::string Paths::Stamp() const { return joinPath(Home, ".quorvantix/install-stamp.json"); }
std::string Paths::ErrorLog() const { return joinPath(Home, ".quorvantix/install-error.log"); }
std::string Paths::ClaudeKeyHelper() const {
  return joinPath(Home, ".quorvantix/claude-key-helper.json");
}
// get() blocks until the lookup has finished and rethrows what it threw, so the paths built on
// this folder can wait too.
std::string Paths::ClaudeDir() const {
  if (Agents && !Agents->get().ClaudeConfigDir.empty())
    return cleanPath(Agents->get().ClaudeConfigDir);
  return joinPath(Home, ".claude");
}
std::string Paths::CodexDir() const {
  if (Agents && !Agents->get().CodexHome.empty()) return cleanPath(Agents->get().CodexHome);
  return joinPath(Home, ".codex");
}
std::string Paths::ClaudeSettings() const { return joinPath(ClaudeDir(), "settings.json"); }
std::string Paths::CodexConfig() const { return joinPath(CodexDir(), "config.toml"); }
std::string Paths::ClaudeState() const {
  // Claude Code keeps reading the file of its older name while it is there,
  // and then never looks at the other one.
  const std::string legacy = joinPath(ClaudeDir(), ".config.json");
  struct stat st {};
  // lstat does not follow links, so a legacy name that is a dangling link still counts as being
  // there.
  if (::lstat(legacy.c_str(), &st) == 0) return legacy;
  if (Agents && !Agents->get().ClaudeConfigDir.empty())
    return joinPath(ClaudeDir(), ".claude.json");
  return joinPath(Home, ".claude.json");
}

AgentFolders::AgentFolders(AgentDirs known) {
  std::promise<AgentDirs> p;
  p.set_value(std::move(known));
  found_ = p.get_future().share();
}

const AgentDirs* AgentFolders::ready() const {
  // The zero wait only polls. Once it reports ready, get() returns at once, and the pointer stays
  // valid as long as this object holds the shared state.
  if (found_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
  return &found_.get();
}

// launch::async starts the thread right away. A future from std::async also waits in its
// destructor, so dropping the last holder blocks until find returns.
AgentFolders::AgentFolders(std::function<AgentDirs()> find)
    : found_(std::async(std::launch::async, std::move(find)).share()) {}
std::string Paths::Zshrc() const { return joinPath(Home, ".zshrc"); }
std::string Paths::Bashrc() const { return joinPath(Home, ".bashrc"); }

std::string Paths::RCFor(std::string_view shell) const {
  // The last element, trailing slashes ignored.
  std::string_view s = shell;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  // /bin/zsh/ has lost its slash by now and gives zsh. A lone / stays as it is and falls to
  // .bashrc, as does any other shell name.
  if (auto slash = s.rfind('/'); slash != std::string_view::npos && s.size() > 1) {
    s = s.substr(slash + 1);
  }
  return s == "zsh" ? Zshrc() : Bashrc();
}

// ---------------------------------------------------------------------------
// Rules for origins, keys and model names.

std::pair<long, std::size_t> decodeUTF8(std::string_view s, std::size_t i) {
  // Base's reader decides what a valid sequence is; this only assembles the
  // code point from it.
  const std::size_t len = utf8SequenceLength(s, i);
  // The length is 1 even for a bad byte, so a caller stepping by it moves on.
  if (len == 0) return {-1, 1};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return {b0, 1};
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For C3 A9 that is 3, then 3 * 64 + 0x29 = 233, which is U+00E9.
  long cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

Result<std::string> NormalizeOrigin(std::string_view origin) {
  std::string o(trimSpace(origin));
  if (o.empty()) o = build::kServiceOrigin;
  if (!o.empty() && o.back() == '/') o.pop_back();
  const bool scheme = o.starts_with("http://") || o.starts_with("https://");
  if (!scheme || o.find_first_of(std::string_view(" \t\n\r\v\f'\"\\", 9)) != std::string::npos) {
    return std::unexpected(badInput());
  }
  if (o.ends_with("/v1")) o.resize(o.size() - 3);
  return o;
}

Status checkSecret(std::string_view secret) {
  if (!lineMatches(patterns().relayKey, secret)) return std::unexpected(badInput());
  return ok();
}

Result<std::string> checkModel(std::string_view model) {
  std::string m(trimSpace(model));
  if (!m.empty() && !lineMatches(patterns().modelName, m)) return std::unexpected(badInput());
  return m;
}

// ---------------------------------------------------------------------------
// File primitives.

Result<std::string> readText(const std::string& path, std::uint64_t limit) {
  // An absent file arrives as an empty optional and leaves as empty text, so callers cannot tell
  // it from an empty file.
  QV_ASSIGN_OR_RETURN(auto text, readFile(path, Links::kFollow, limit));
  return text ? std::move(*text) : std::string();
}

std::string tooLargeMessage(const Error& error, const std::string& home) {
  const FileTooLarge* what = error.detail<FileTooLarge>();
  std::string name = "一个配置文件";
  std::string limit;
  if (what != nullptr) {
    const std::string& path = what->path;
    std::string prefix = home;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    // The closing slash keeps home /Users/al from claiming files of /Users/alice.
    prefix += '/';
    if (!home.empty() && path.starts_with(prefix))
      name = "~/" + path.substr(prefix.size());
    else
      name = path.substr(path.rfind('/') + 1);
    // Shifting by 20 turns bytes into whole MiB: 4194304 shows as 4.
    limit = "（超过 " + std::to_string(what->limit >> 20) + " MB）";
  }
  return name + " 太大了" + limit +
         "，不像正常的配置文件。Quorvantix 没有读取也没有改动它，请检查或移走这个文件后再试。";
}

namespace {

// The folder part of a path as written, without any cleaning: "a/../b/f"
// gives "a/../b", so the system, not string rules, decides what ".." means.
std::string rawParent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The folder's real path, links and ".." resolved by the system; the
// lexically cleaned path when the folder does not exist (yet).
std::string realFolder(const std::string& dir) {
  char buf[PATH_MAX];
  // Any realpath failure takes the fallback, not just a missing folder.
  if (::realpath(dir.c_str(), buf) != nullptr) return buf;
  return cleanPath(dir);
}

}  // namespace

std::string resolveLink(const std::string& path) {
  std::string p = path;
  bool followed = false;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A missing name ends the chain as well, so a dangling link yields the path where its target
    // would be created.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (!followed) return p;
      // A relative link inside a linked folder counts from the folder that
      // really holds it, as the system resolves it.
      const std::string dir = realFolder(rawParent(p));
      return joinPath(dir, std::string_view(p).substr(p.rfind('/') + 1));
    }
    // Some file systems report size 0 for a link, hence the 4096. The extra byte exposes
    // truncation: a 9-byte target gets 10 bytes, and a read that fills all 10 means the link grew
    // meanwhile.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return p;
    target.resize(static_cast<std::size_t>(n));
    followed = true;
    // A relative target counts from the link's real folder, because .. in it must climb from there
    // and not from the linked name.
    p = target.starts_with('/') ? target : realFolder(rawParent(p)) + "/" + target;
  }
  // A loop of links: hand back the last name; opening it fails with the
  // system's own error before anything is written.
  return p;
}

// stat follows links, so a dangling link reports exists = false without an error. Other failures
// also clear exists, so check the status first; st is meaningful only when exists is true.
Status statPath(const std::string& path, struct stat& st, bool& exists) {
  if (::stat(path.c_str(), &st) == 0) {
    exists = true;
    return ok();
  }
  exists = false;
  if (errno == ENOENT) return ok();
  return fail(errnoError("stat", path, errno));
}

// unlink removes a link itself and leaves its target. A file already gone counts as success, so
// repeating the call does no harm.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(errnoError("remove", path, errno));
  }
  return ok();
}

// rmdir refuses a folder that still has entries, and that refusal is deliberately dropped here.
void removeDirIfEmpty(const std::string& dir) { ::rmdir(dir.c_str()); }

// Trailing line feeds are lost while blank lines inside stay: "a\n\nb\n\n" gives a, an empty line
// and b. joinLines does not put the final one back, so a writer must add it.
std::vector<std::string> splitLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  for (std::string_view line : splitText(text, '\n')) lines.emplace_back(line);
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += '\n';
    out += lines[k];
  }
  return out;
}

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Markers must equal the whole line, blanks included, and go with their block: a, start, x, end, b
// gives a, b. Several blocks are all dropped, and an end outside a block is kept as ordinary text.
std::vector<std::string> dropBlock(const std::vector<std::string>& lines, std::string_view start,
                                   std::string_view end) {
  std::vector<std::string> out;
  bool inBlock = false;
  for (const auto& line : lines) {
    if (!inBlock && line == start) {
      inBlock = true;
      continue;
    }
    if (inBlock) {
      if (line == end) inBlock = false;
      continue;
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace qv::core
