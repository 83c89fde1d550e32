// The platform layer: where the user's home is, what environment child
// processes get, where the agents' command-line tools may live, whether an
// agent's own files already point at the service, the official Claude Code
// login, running agents, free disk space, proxies, and the configuration
// operations handed to the writers. Everything here is stateless and safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "installer/platform.h"

namespace qv::runtime {

// The home of the installed machine (Machine::home): RELAY_HOME when it is
// not empty (taken as it is), else HOME, else empty.
std::string homeDir();

// <configuration folder>/quorvantix-client: $XDG_CONFIG_HOME (when absolute)
// or <home>/.config, the home being HOME or, when that is empty, the one the
// password database names. Empty when there is no home at all: the engine
// then stores neither record rather than fall back to a shared folder.
std::string clientConfigDir();

// Whether the agent's own files point at origin, and with which key:
// claude reads ~/.claude/settings.json, codex ~/.codex/config.toml and
// ~/.quorvantix/codex.env. Not configured is ("", false); never writes.
std::pair<std::string, bool> configuredSecret(const std::string& agent, const std::string& origin);

// A managed configuration file changed since the engine's last write. An
// error while finding out counts as not edited.
bool editedSinceWrite();

// The fixed folders searched for the agents' command-line tools, the
// engine's own tool folder first. Folders under the home are left out when
// there is no home, so no relative folder ever lands on a search path.
std::vector<std::string> cliDirs();

// The engine's own PATH (Machine::path); empty when it has none.
std::string enginePath();

// The PATH of child processes: the engine's tool folder, then the engine's
// own PATH unchanged, then each search folder PATH lacks.
std::string augmentedPath();

// The engine's environment without its PATH (and Path, PSModulePath)
// entries, then PATH=augmentedPath(), then extra, in order.
std::vector<std::string> cmdEnv(const std::vector<std::string>& extra = {});

// ~/.claude/.credentials.json, Claude Code's official login file.
std::string claudeCredFile();
// Something exists at claudeCredFile().
bool claudeFileLogin();
// Whether the agent is logged in to its official account (only Claude Code's
// login is detected: its file or its keychain item).
bool officialLogin(const std::string& agent);
// Logs Claude Code out of its official account: deletes the login file and
// every copy of the keychain item. Fails when the file is still there
// afterwards or the keychain refuses for another reason than "no such item".
Status logout(const std::string& agent);

// Whether a process named exactly claude or codex runs.
bool running(const std::string& agent);

// Bytes available to unprivileged users on the file system of path.
Result<std::int64_t> freeDiskBytes(const std::string& path);

// The proxy the environment names for url (HTTPS_PROXY, HTTP_PROXY,
// NO_PROXY in either case, as the machine's facts hold them); nullopt: direct.
// Loopback addresses and localhost are always direct.
Result<std::optional<std::string>> systemAwareProxy(std::string_view url);

// The connection written into the agent's files through the writers.
Status engineWrite(const std::string& agent, const std::string& origin, const std::string& key);
// The install stamp; cli is "present" or "installed".
Status engineStamp(const std::string& agent, const std::string& cli);
// Every managed file restored; true when at least one came back from its
// backup copy.
Result<bool> engineRestore(bool force);
// Removes the temporary files that writes of a killed engine left in the
// folders the engine writes (the home's configuration folders and the
// client folder). Called once at start; every restore does it too.
void removeStaleTempFiles();

// The platform layer as the installer reaches it.
std::shared_ptr<const installer::Platform> installerPlatform();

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
