// The configuration writers: the relay service's connection written into
// Claude Code's and Codex's own files and the user's shell start-up file, a
// backup of every file before its first change, and the way back.
//
// Every operation reads what it needs afresh and replaces whole files; a
// read-change-write of a shared file holds that file's lock of its Paths
// (Paths::fileLock). Callers serialise whole writes and restores themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/result.h"

namespace qv::core {

// Failure kinds of the package, tested with Error::is. Every other failure is
// the operating system's own error text.
extern const Sentinel ErrBadInput;          // "core: bad input"
extern const Sentinel ErrConfigUnreadable;  // "core: config file unreadable"
extern const Sentinel
    ErrFilesChanged;  // "core: files changed after our write; confirmation required"
// A file the writers must change cannot be replaced (locked, read-only). Its
// error's text is the sentence the user reads, naming the file.
extern const Sentinel ErrFileLocked;  // "core: file locked"

// What the user reads for every failure for lack of space (lacksSpace of
// base/files.h): a write of a connection, an install's download, unpacking
// or npm run, a skill's extraction.
inline constexpr char kDiskFullMessage[] = "系统磁盘空间不足，请释放空间后重试。";

// The shell lines that load codex.env with the Codex key into a shell when
// the file is there, without a final line break. The rc block and the login
// profiles' block both hold them.
inline constexpr char kCodexEnvLoader[] =
    "if [ -f \"$HOME/.quorvantix/codex.env\" ]; then\n"
    "  . \"$HOME/.quorvantix/codex.env\"\n"
    "fi";

// Error values of the kinds above, carrying their texts.
Error badInput();
Error configUnreadable();
Error filesChanged();
// The ErrFileLocked error for path, named as homeName gives it.
Error fileLocked(const std::string& home, const std::string& path);

// How the user reads the name of a file: "~/" and its path below home, or
// only its own name when it lies outside home, never the machine's path.
std::string homeName(const std::string& home, const std::string& path);

// What the engine writes into Claude Code's settings.json.
struct ClaudeOpts {
  std::string Origin;  // service origin; normalised with NormalizeOrigin
  std::string Secret;  // relay key; validated by checkSecret
  std::string Model;   // ANTHROPIC_MODEL; may be empty
  std::string SonnetModel;
  std::string OpusModel;
  std::string HaikuModel;
  // The engine owns the four model keys: an empty model field removes its key.
  bool ManagedAliases = false;
};

// One model of the service's catalog as the engine hands it over.
struct CatalogModel {
  std::string ID;
  std::string DisplayName;
  std::string Vendor;
  std::int64_t ContextWindow = 0;
  std::string Visibility;
};

// What the engine writes into Codex's configuration.
struct CodexOpts {
  std::string Origin;
  std::string Secret;
  std::string Model;           // model to select; may be empty
  bool ExplicitModel = false;  // false: a user's own model in KnownModels stays
  std::string Shell;           // the login shell; picks the rc file with RCFor
  std::vector<CatalogModel> Catalog;
  std::vector<std::string> KnownModels;  // ids of the service's catalog, compared exactly
  bool RemoveCatalog = false;            // delete codex-catalog.json and the marked line
};

// One managed file handled by Restore.
struct FileResult {
  std::string Path;
  bool UsedBackup = false;
};

// What Restore did; also filled on failure with what was done until then.
struct RestoreResult {
  bool BackupUsed = false;
  std::vector<FileResult> Files;      // one per manifest entry handled, in key order
  std::vector<std::string> Edited;    // files changed after our last write, seen before any change
  std::vector<std::string> Restored;  // put back from their backup copy
  std::vector<std::string> Cleared;   // only cleared (and deleted when left empty)
  // Copies of files changed after our last write that no longer parsed and
  // so were put back whole: the edited version, kept beside the file.
  std::vector<std::string> KeptEdited;
  // Files that could not be cleared or put back; they stay as they were and
  // (managed ones) in the manifest, so a later restore tries them again.
  std::vector<std::string> Left;
};

class Manifest;  // backup.h

// The configuration folders the agents read, as an agent started from the
// user's terminal finds them: CODEX_HOME for Codex, CLAUDE_CONFIG_DIR for
// Claude Code. An empty field is the default folder under the home.
struct AgentDirs {
  std::string CodexHome;
  std::string ClaudeConfigDir;
};

// The agents' folders, found once. Finding them may take a while (the
// platform layer asks the user's login shell), so it runs on a thread of
// its own from the moment this is built; the first use waits for it.
class AgentFolders {
 public:
  explicit AgentFolders(AgentDirs known);
  explicit AgentFolders(std::function<AgentDirs()> find);
  const AgentDirs& get() const { return found_.get(); }
  // The folders when they are found already, else null; never waits.
  const AgentDirs* ready() const;

 private:
  std::shared_future<AgentDirs> found_;
};

// The locks of the user's files of one home, one per file, keyed by its
// cleaned path. A lock is made on its first use and kept: an engine touches
// a handful of files.
class FileLocks {
 public:
  std::recursive_mutex& of(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks_;
};

// The home-rooted set of every file the package touches, with the writers.
// A small value, copied freely: the engine builds one for its home (its
// platform layer's) and hands out copies, which share the agents' folders
// and the file locks.
struct Paths {
  std::string Home;
  // Where the agents keep their folders; none: ~/.codex and ~/.claude.
  std::shared_ptr<const AgentFolders> Agents = nullptr;
  // The locks of this home's files, shared by every copy of this value, so
  // that all writers of one engine take the same ones. A Paths built afresh
  // has locks of its own.
  std::shared_ptr<FileLocks> Locks = std::make_shared<FileLocks>();

  // The lock of one file of this home. Everyone who reads, changes and
  // writes back a shared file holds it for the whole step, so no writer's
  // change is lost to another's stale copy. The manifest's own lock
  // (fileLock(manifestPath())) is taken before any other file's lock, never
  // after; the locks are recursive so a writer may call another that takes
  // the same lock.
  std::recursive_mutex& fileLock(const std::string& path) const { return Locks->of(path); }

  // Path methods: pure computations, no file access (but ClaudeState). Each
  // is Home, or an agent's folder, joined with fixed parts and cleaned.
  std::string Dir() const;           // ~/.quorvantix
  std::string manifestPath() const;  // ~/.quorvantix/backup-manifest.tsv
  std::string CodexEnv() const;      // ~/.quorvantix/codex.env
  std::string CodexCatalog() const;  // ~/.quorvantix/codex-catalog.json
  std::string Stamp() const;         // ~/.quorvantix/install-stamp.json
  std::string ErrorLog() const;      // ~/.quorvantix/install-error.log
  // Claude Code's folder: CLAUDE_CONFIG_DIR of Agents, else ~/.claude.
  std::string ClaudeDir() const;
  // Codex's folder: CODEX_HOME of Agents, else ~/.codex.
  std::string CodexDir() const;
  std::string ClaudeSettings() const;  // <ClaudeDir>/settings.json
  // ~/.quorvantix/claude-key-helper.json: the user's apiKeyHelper of
  // settings.json, kept here while Claude Code is connected.
  std::string ClaudeKeyHelper() const;
  std::string CodexConfig() const;  // <CodexDir>/config.toml
  // Claude Code's state file, which holds its onboarding flag, the key of a
  // Console login and the user's MCP servers: <ClaudeDir>/.config.json when
  // that file is there (older Claude Code's name, which the tool still reads
  // first), else <ClaudeDir>/.claude.json when CLAUDE_CONFIG_DIR names the
  // folder, else ~/.claude.json. The one path method that looks at the disk.
  std::string ClaudeState() const;
  std::string Zshrc() const;   // ~/.zshrc
  std::string Bashrc() const;  // ~/.bashrc
  // ~/.zshrc when the last element of shell is exactly "zsh", else ~/.bashrc
  // (an empty shell counts as bash).
  std::string RCFor(std::string_view shell) const;

  // The backup manifest of this home; a missing file is an empty manifest, a
  // malformed line is ErrConfigUnreadable.
  Result<Manifest> loadManifest() const;

  // The managed files changed (or deleted) since the engine last wrote them,
  // in key order.
  Result<std::vector<std::string>> EditedSinceWrite() const;

  // Sets the connection keys of the env object of settings.json, keeping every
  // other key, its order and its numbers as they were. Claude Code's own
  // variables that would send requests elsewhere or add a credential or a
  // header of the user's are written empty, so that the user's shell cannot
  // win over the connection. The user's own
  // apiKeyHelper, which would send its key beside the relay key, is moved
  // into ClaudeKeyHelper() until the keys are cleared again.
  Status WriteClaude(const ClaudeOpts& opts) const;

  // True while a user's apiKeyHelper is set aside by WriteClaude.
  bool ClaudeKeyHelperSetAside() const;

  // Connects Codex: config.toml lines and provider block, the model catalog
  // file, codex.env and the rc block that loads it.
  Status WriteCodex(const CodexOpts& opts) const;

  // Writes codex-catalog.json and returns its path; an empty list writes
  // nothing and returns an empty path.
  Result<std::string> WriteCodexCatalog(const std::vector<CatalogModel>& models) const;

  // Writes the install stamp for agent ("claude", "codex") and cli
  // ("present", "installed"), and deletes the install error log.
  Status WriteStamp(std::string_view agent, std::string_view cli) const;

  // Takes the engine's keys, lines and blocks out of every file it may have
  // touched and deletes its own connection files. Every file is tried; the
  // error names the ones that could not be handled.
  Status Clear() const;

  // The folders the engine writes in this home: the home itself, ~/.claude,
  // ~/.codex, ~/.quorvantix and its direct subfolders, and the real folders
  // of linked managed files.
  std::vector<std::string> tempFolders() const;

  // Removes the temporary files a killed write left in tempFolders(); the
  // ones a write of this process is busy with stay. Returns how many went.
  std::size_t RemoveStaleTemps() const;

  // Clears, then puts every managed file back as it was before the engine's
  // first change. A file changed after our last write keeps those changes:
  // only the engine's part is taken out and the user's values it covered
  // come back from the copy; one that no longer parses is put back whole and
  // its edited version kept beside it (result.KeptEdited). A file that is
  // already as it was is not written. Without force it refuses
  // (ErrFilesChanged) when a managed file was changed after our last write. A file that cannot be
  // cleared or put back never stops the others: every other file is handled, then the error names
  // what is left (also in result.Left). result holds what was done, also when an error is returned.
  Status Restore(bool force, RestoreResult& result) const;
  Result<RestoreResult> Restore(bool force) const;
};

// The origin to write into the agents' files: trimmed, the service origin when
// empty, one trailing "/" and then one trailing "/v1" dropped; http(s) only and
// free of blanks, quotes and backslashes, else ErrBadInput.
Result<std::string> NormalizeOrigin(std::string_view origin);

// The relay key, untrimmed: 1 to 200 of [A-Za-z0-9._~+/=-], else ErrBadInput.
Status checkSecret(std::string_view secret);

// A model name trimmed of white space; a non-empty one must be made of
// [A-Za-z0-9._:-], else ErrBadInput. An empty result is allowed.
Result<std::string> checkModel(std::string_view model);

// The most the engine reads of an agent's configuration or instruction
// file, a shell's profile, or a record of its own: real ones hold a few
// KiB, and a file beyond this is refused (errTooLarge of base/files.h)
// rather than held whole in memory.
inline constexpr std::uint64_t kAgentFileLimit = 4u << 20;
// The most the engine reads of Claude Code's state file (ClaudeState), where
// it also keeps every project's history, so it grows with use.
inline constexpr std::uint64_t kClaudeStateLimit = 64u << 20;

// The whole file; a missing file is an empty text and no error. A file
// larger than limit is refused with errTooLarge.
Result<std::string> readText(const std::string& path, std::uint64_t limit = kAgentFileLimit);

// What the user reads when a file was refused for its size (an error of the
// kind errTooLarge): the file named as the user knows it ("~/" and its path
// in home, else its name alone), its limit, and that nothing was changed.
std::string tooLargeMessage(const Error& error, const std::string& home);

// The file a managed path stands for: the path itself, or, when it is a
// symbolic link (chain), the path the link finally points to, which need not
// exist. Writing there keeps a user's link (dotfile managers) intact.
std::string resolveLink(const std::string& path);

// True when the text is a TOML document Codex can read; every config.toml
// the engine composes is checked with it before it is written.
bool parsesAsTOML(const std::string& text);

// The path helpers are base's (base/paths.h), named here too.
using qv::cleanPath;
using qv::joinPath;

}  // namespace qv::core
