// The platform layer: where the user's home is, what environment child
// processes get, where the agents' command-line tools may live, whether an
// agent's own files already point at the service, the official Claude Code
// login, running agents, free disk space, proxies, opening targets and
// terminals, and the configuration operations handed to the writers. What
// depends on the machine is an operation of Platform, built from the
// machine's facts; the rest are plain functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/agent.h"
#include "core/core.h"
#include "installer/platform.h"
#include "runtime/platform/mac_tools.h"
#include "runtime/platform/machine.h"
#include "runtime/platform/workdir.h"

namespace qv::runtime {

// The platform layer of one machine: built once from the machine's facts and
// shared by whatever reaches the machine through it (the platform table, the
// installer's view, App), so two layers on two machines in one process never
// see each other's home. Every operation is safe to call from any thread.
class Platform {
 public:
  // On the machine's facts and the macOS tools it runs (the system's unless
  // a test hands in its own).
  explicit Platform(std::shared_ptr<const Machine> machine,
                    std::shared_ptr<MacTools> tools = systemMacTools());
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The facts the layer was built on.
  const Machine& machine() const { return *machine_; }
  // Machine::home: RELAY_HOME when it is not empty (taken as it is), else
  // HOME, else empty.
  const std::string& homeDir() const;
  // The agents' files under the home; every write of the layer goes through
  // these.
  const core::Paths& paths() const { return paths_; }
  // The work-folder store of the home.
  const WorkFolders& workFolders() const { return workFolders_; }
  // The keychain and computer-name tools.
  MacTools& macTools() const { return *tools_; }

  // Whether the agent's own files point at origin, and with which key:
  // claude reads settings.json in its folder, codex config.toml in its and
  // ~/.quorvantix/codex.env. Not configured is ("", false); never writes.
  std::pair<std::string, bool> configuredSecret(core::Agent agent, const std::string& origin) const;
  // configuredSecret for the rows shown before the first refresh, which
  // never waits for the login shell's answer about the agents' folders:
  // until it is there, the folders the engine's environment names (or the
  // defaults) are looked at, which the first refresh then corrects.
  bool provisionalConfigured(core::Agent agent, const std::string& origin) const;

  // A managed configuration file changed since the engine's last write. An
  // error while finding out counts as not edited.
  bool editedSinceWrite() const;
  // The managed files changed since the engine's last write, named as the
  // user reads them (~/.bashrc); none when finding out fails.
  std::vector<std::string> editedFiles() const;

  // The fixed folders searched for the agents' command-line tools, the
  // engine's own tool folder first. Folders under the home are left out when
  // there is no home, so no relative folder ever lands on a search path.
  std::vector<std::string> cliDirs() const;

  // The engine's own PATH (Machine::path); empty when it has none.
  const std::string& enginePath() const;

  // The PATH of child processes: the engine's tool folder, then the engine's
  // own PATH unchanged, then each search folder PATH lacks.
  std::string augmentedPath() const;

  // The engine's environment without its PATH (and Path, PSModulePath)
  // entries, then PATH=augmentedPath(), then extra, in order.
  std::vector<std::string> cmdEnv(const std::vector<std::string>& extra = {}) const;

  // .credentials.json in Claude Code's folder (~/.claude unless
  // CLAUDE_CONFIG_DIR names another), its official login file.
  std::string claudeCredFile() const;
  // Something exists at claudeCredFile().
  bool claudeFileLogin() const;
  // Whether the agent is logged in to its official account (only Claude
  // Code's login is detected: its file or its keychain item).
  bool officialLogin(core::Agent agent) const;
  // ~/.quorvantix/claude-credentials.json: Claude Code's login file, kept
  // here (0600) from the logout until the restore.
  std::string claudeLoginRecord() const;
  // Logs Claude Code out of its official account: moves the login file into
  // claudeLoginRecord() (the copy is written before the file goes, so a
  // kill leaves the login in one of the two places) and deletes every copy
  // of the keychain item. Fails when the file is still there afterwards or
  // the keychain refuses for another reason than "no such item".
  Status logout(core::Agent agent) const;
  // Puts the login file set aside by logout back, unless the user logged in
  // again meanwhile (their new login stays); the record goes either way.
  Status putBackClaudeLogin() const;

  // Whether a process of this user named exactly claude or codex runs.
  bool running(core::Agent agent) const;

  // The proxy the machine's facts name for url (HTTPS_PROXY, HTTP_PROXY,
  // NO_PROXY in either case); nullopt: direct. Loopback addresses and
  // localhost are always direct.
  Result<std::optional<std::string>> systemAwareProxy(std::string_view url) const;

  // The connection written into the agent's files through the writers.
  Status engineWrite(core::Agent agent, const std::string& origin, const std::string& key) const;
  // The install stamp; cli is "present" or "installed".
  Status engineStamp(core::Agent agent, const std::string& cli) const;
  // Every managed file restored; true when at least one came back from its
  // backup copy.
  // kept hears of each copy of an edited file that no longer parsed, kept
  // beside it, named as the user reads it.
  Result<bool> engineRestore(bool force,
                             const std::function<void(const std::string&)>& kept = {}) const;
  // Removes the temporary files that writes of a killed engine left in the
  // folders the engine writes (the home's configuration folders and the
  // client folder). Called once at start; every restore does it too.
  void removeStaleTempFiles() const;

  // Opens the target with kDefaultOpener (open_target.h), or only logs it
  // when the test hook is on. The opener is started, not waited for; its
  // exit is collected in the background so no zombie stays. Returns the
  // error of starting it (for example, the opener is not installed).
  Status openTarget(const std::string& target) const;
  // openTarget with another opener program (absolute path); tests use it.
  Status openTargetWith(const std::string& opener, const std::string& target) const;
  // Appends one line (the target and "\n") to the test hook's log in the
  // machine's temporary folder, creating it with mode 0600; a link or a
  // file of another user at its name is not written (appendPrivateFile).
  // Failures are ignored: the hook never fails an action.
  void logOpenedTarget(const std::string& target) const;

  // Writes <new private temporary folder>/<agent>.command (mode 0700) and
  // returns its path.
  Result<std::string> writeLaunchScript(core::Agent agent) const;
  // Writes the launch script and opens it in a terminal (x-terminal-emulator,
  // else the machine's TERMINAL). With the QUORVANTIX_NO_OPEN=1 test hook the
  // script's path is only logged and the script stays on disk. The key is
  // not used: Claude Code finds its key in its settings, Codex through its
  // key file.
  Status launch(core::Agent agent, const std::string& key) const;

  // Removes every PATH block from the home's login profiles, then appends
  // one block for the current tool folder (login_path.h has the rules).
  Status ensurePersistentToolPath() const;
  // Removes every PATH block from the home's login profiles.
  Status removePersistentToolPath() const;

 private:
  // Runs path with args, its output discarded, and waits for it. Returns the
  // exit status, or -1 when it could not run or was killed.
  int runQuiet(const std::string& path, const std::vector<std::string>& args) const;
  // configuredSecret for each agent's own files.
  std::pair<std::string, bool> claudeSecret(const core::Paths& paths,
                                            const std::string& origin) const;
  std::pair<std::string, bool> codexSecret(const core::Paths& paths,
                                           const std::string& origin) const;
  // The login file copied into claudeLoginRecord() and then deleted; a
  // missing file has nothing to set aside.
  Status setAsideClaudeLogin() const;

  std::shared_ptr<const Machine> machine_;
  std::shared_ptr<MacTools> tools_;
  core::Paths paths_;
  WorkFolders workFolders_;
};

// Bytes available to unprivileged users on the file system of path.
Result<std::int64_t> freeDiskBytes(const std::string& path);

// The layer as the installer reaches it; the view keeps the layer alive.
std::shared_ptr<const installer::Platform> installerPlatform(
    std::shared_ptr<const Platform> platform);

// The label of the operating system shown to the user and in the support
// report: the system's name and version, or its name alone when the version
// cannot be read; "macOS" when the system does not describe itself at all.
std::string platformOSLabel();
// The same from the first readable of the os-release files given; the
// files are a parameter so tests can offer their own.
std::string platformOSLabelFrom(const std::vector<std::string>& releaseFiles);
// name + " " + version, or name when version is blank.
std::string osLabelFrom(std::string_view name, std::string_view version);
// The platform the engine was built for, by its short name: "darwin",
// "linux", "windows" or empty.
std::string buildGOOS();
// The device label of a platform name: "mac", "linux", "windows" or empty.
std::string deviceOSLabel(std::string_view goos);

}  // namespace qv::runtime
