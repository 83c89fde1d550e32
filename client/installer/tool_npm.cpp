// The npm installs of the agents' command-line tools, with the private runtime.
#include "installer/tool_npm.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "installer/install_failure.h"
#include "installer/tool_archive.h"
#include "installer/tool_download.h"
#include "installer/tool_node.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;

// A failed npm or check step classified for the page; the caller's stop
// comes through as it is.
Error stepFailure(std::stop_token stop, const char* stage, const ToolRunResult& run) {
  if (stop.stop_requested()) return Error("cancelled", &errCancelled);
  std::optional<int> exitStatus;
  if (run.status.error().is(errToolExit)) exitStatus = run.exitCode;
  return processFailure(stage, "npmmirror", run.output, run.status.error(), exitStatus);
}

// Whether npm refused because the package document it resolves from does
// not list package@version. Right after a release the registry's record of
// the newest version can name one that its package document, cached apart,
// does not hold yet; only the package's own version counts, not one of its
// dependencies'.
bool versionNotListed(const ToolRunResult& run, const std::string& spec) {
  return run.output.find("code ETARGET") != std::string::npos &&
         run.output.find("No matching version found for " + spec + ".") != std::string::npos;
}

bool isNonFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Whether an environment entry may reach a tool: its name, in upper case,
// is not PATH and carries nothing that looks like a key or an engine setting.
bool passesToolFilter(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=')));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name == "PATH") return false;
  for (const char* prefix : {"ANTHROPIC_", "OPENAI_", "RELAY_", "QUORVANTIX_"})
    if (name.starts_with(prefix)) return false;
  return name.find("TOKEN") == std::string::npos && name.find("SECRET") == std::string::npos;
}

}  // namespace

std::vector<std::string> NpmInstalls::environment() {
  const std::string& root = context_.root;
  const std::string& registry = context_.options.registry;
  std::call_once(configOnce_, [&] {
    if (!makeDirs(root, 0700)) return;
    // Failures are ignored: npm is also told every setting by the environment.
    (void)writePrivateFile(root + "/npmrc", "registry=" + registry +
                                                "\n@openai:registry=" + registry +
                                                "\n@anthropic-ai:registry=" + registry + "\n");
    (void)writePrivateFile(root + "/npm-globalrc", "");
  });
  std::vector<std::string> env;
  std::string augmented;
  for (auto& entry : context_.platform->cmdEnv({})) {
    if (entry.starts_with("PATH=")) augmented = entry.substr(5);
    if (passesToolFilter(entry)) env.push_back(std::move(entry));
  }
  const std::string node = node_.path();
  std::string path = "PATH=";
  if (!node.empty()) path += parentFolder(node) + ":";
  path += root + "/bin:" + augmented;
  env.push_back(std::move(path));
  env.push_back("DISABLE_AUTOUPDATER=1");
  env.push_back("npm_config_registry=" + registry);
  env.push_back("npm_config_cache=" + root + "/npm-cache");
  env.push_back("npm_config_userconfig=" + root + "/npmrc");
  env.push_back("npm_config_globalconfig=" + root + "/npm-globalrc");
  env.push_back("npm_config_maxsockets=3");
  // Packages' install scripts stay off for every npm the tools start; the
  // installer runs the one script it trusts itself.
  env.push_back("npm_config_ignore_scripts=true");
  env.push_back("npm_config_include=optional");
  env.push_back("npm_config_allow_scripts=" + packageName(core::Agent::Claude));
  return env;
}

std::optional<ToolEntry> NpmInstalls::readEntry(core::Agent agent) const {
  const std::string& root = context_.root;
  auto text = readFileText(root + "/" + agentWord(agent) + "/active.json");
  if (!text) return std::nullopt;
  auto entry = decodeToolEntry(*text);
  if (!entry || !pathInside(root, entry->program)) return std::nullopt;
  for (const auto& arg : entry->args)
    if (!arg.empty() && arg.front() == '/' && !pathInside(root, arg)) return std::nullopt;
  return entry;
}

std::string NpmInstalls::findTool(core::Agent agent) const {
  // A relative PATH entry would make the answer depend on the working folder.
  auto found = findInPath(agentWord(agent), context_.platform->path(), PathEntries::absoluteOnly);
  if (!found.empty()) return found;
  for (const auto& dir : context_.platform->cliDirs()) {
    for (const char* ext : {"", ".exe", ".cmd"}) {
      std::string candidate = dir + "/" + agentWord(agent) + ext;
      if (isNonFolder(candidate)) return candidate;
    }
  }
  return "";
}

bool NpmInstalls::launcherRuns(core::Agent agent, const ToolEntry& entry) const {
  const std::string path = context_.root + "/bin/" + agentWord(agent);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return false;
  return launcherNames(readFileText(path).value_or(""), entry);
}

std::pair<ToolEntry, CliProbe> NpmInstalls::probe(core::Agent agent) {
  ToolEntry candidate;
  // The managed record counts only with the launcher that login shells find
  // running that very tool: without it the tool is not installed for the
  // user, and the next install repairs it.
  if (auto entry = readEntry(agent)) {
    if (!launcherRuns(agent, *entry)) return {{}, CliProbe::missing};
    if (!entry->version.empty() && isNonFolder(entry->program)) return {*entry, CliProbe::found};
    candidate.program = entry->program;
    candidate.args = entry->args;
  } else {
    if (context_.options.isolate) return {{}, CliProbe::missing};
    candidate.program = findTool(agent);
  }
  if (candidate.program.empty()) return {{}, CliProbe::missing};
  ToolCommand command;
  command.program = candidate.program;
  command.args = candidate.args;
  command.args.push_back("--version");
  command.env = environment();
  command.limit = context_.options.timing.probeLimit;
  auto run = context_.runs->run({}, command);
  if (!run.status) return {{}, run.timedOut() ? CliProbe::unknown : CliProbe::missing};
  static const RE2 kVersion("([0-9]+\\.[0-9]+\\.[0-9]+(?:\\.[0-9]+)?)");
  std::string version;
  if (!RE2::PartialMatch(run.output, kVersion, &version)) return {{}, CliProbe::missing};
  candidate.version = version.substr(0, kMaxVersion);
  return {candidate, CliProbe::found};
}

bool NpmInstalls::cliReady(core::Agent agent) {
  return rows_.cliReady(agent, [this, agent] { return probe(agent); });
}

Status NpmInstalls::persistToolPath(const ProgressFn& progress) {
  // An offline preparation builds a bundle for another machine: the login
  // profiles of the user who builds it are none of its business, and it
  // says nothing of a PATH it does not set.
  if (context_.options.isolate) return ok();
  if (progress) progress("正在设置命令行全局 PATH……");
  auto written = context_.platform->ensurePersistentToolPath();
  if (!written) return fail(written.error().wrapped("写入命令行 PATH 失败："));
  return ok();
}

void NpmInstalls::logStep(core::Agent agent, const char* stage, const ToolRunResult& run) {
  rows_.diagnostic(agent, Component::Cli, stage, "npmmirror", run.output,
                   run.status ? nullptr : &run.status.error());
}

Status NpmInstalls::writeLauncher(core::Agent agent, const ToolEntry& entry) {
  const std::string bin = context_.root + "/bin";
  QV_TRY(makeDirs(bin, 0700));
  return writeFileAtomic(bin + "/" + agentWord(agent), launcherScript(node_.launcherNode(), entry),
                         0700);
}

std::optional<ToolEntry> NpmInstalls::launchedVersion(core::Agent agent) const {
  auto script = readFileText(context_.root + "/bin/" + agentWord(agent));
  if (!script) return std::nullopt;
  const std::string node = node_.launcherNode();
  const std::string dir = context_.root + "/" + agentWord(agent);
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // A version folder is named <version>-<random>, the random part
    // without a dash.
    const std::string name = it->path().filename().string();
    const auto dash = name.rfind('-');
    if (dash == std::string::npos || !safeVersion(name.substr(0, dash))) continue;
    if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
    auto entry = npmEntry(dir + "/" + name, node, agent, context_.options.goos);
    if (!entry || !launcherNames(*script, *entry)) continue;
    struct stat st {};
    if (::stat(entry->program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entry->version = name.substr(0, dash);
    return *entry;
  }
  return std::nullopt;
}

bool NpmInstalls::repairLauncher(core::Agent agent) {
  auto entry = readEntry(agent);
  if (entry && launcherRuns(agent, *entry)) return false;
  // The launcher is written only once its version folder is whole and has
  // answered, so a launcher running a version that is not recorded is an
  // install that lacks only its record.
  if (auto launched = launchedVersion(agent)) {
    auto written = writePrivateFile(context_.root + "/" + agentWord(agent) + "/active.json",
                                    encodeToolEntry(*launched));
    rows_.diagnostic(agent, Component::Cli, "record", "local",
                     "record of version " + launched->version + " completed from launcher bin/" +
                         agentWord(agent),
                     written ? nullptr : &written.error());
    return bool(written);
  }
  struct stat st {};
  if (!entry || entry->version.empty() || ::stat(entry->program.c_str(), &st) != 0 ||
      S_ISDIR(st.st_mode))
    return false;
  auto written = writeLauncher(agent, *entry);
  rows_.diagnostic(agent, Component::Cli, "launcher", "local",
                   "launcher bin/" + agentWord(agent) + " repaired for version " + entry->version,
                   written ? nullptr : &written.error());
  return bool(written);
}

Status NpmInstalls::installPackage(std::stop_token stop, core::Agent agent,
                                   const std::string& version, const std::string& node,
                                   const ProgressFn& progress) {
  ToolRuns& runs = *context_.runs;
  const std::string npm = parentFolder(parentFolder(node)) + "/lib/node_modules/npm/bin/npm-cli.js";
  const std::string agentDir = context_.root + "/" + agentWord(agent);
  QV_TRY(makeDirs(agentDir, 0700));
  QV_ASSIGN_OR_RETURN(std::string prefix, makeTempFolder(agentDir, runs.folderPrefix("install-")));
  FolderGuard removePrefix(prefix);
  progress("正在从国内镜像安装 " + std::string(core::agentName(agent)) + " 命令行版本……");

  const std::vector<std::string> env = environment();
  ToolCommand install;
  install.program = node;
  // Install scripts stay off: nothing a download brings runs, except the
  // agent package's own postinstall below.
  install.args = {npm,
                  "install",
                  "--global",
                  "--prefix",
                  prefix,
                  "--registry",
                  context_.options.registry,
                  "--ignore-scripts=true",
                  "--include=optional",
                  "--no-audit",
                  "--no-fund",
                  "--fetch-retries=1",
                  "--fetch-timeout=30000",
                  packageName(agent) + "@" + version};
  install.env = env;
  install.cwd = prefix;
  auto run = runs.run(stop, install);
  logStep(agent, "npm", run);
  // A version the package document does not list yet: the newest one it
  // does list takes its place, and the installed package says which that is.
  const bool byTag = !run.status && !stop.stop_requested() &&
                     versionNotListed(run, packageName(agent) + "@" + version);
  if (byTag) {
    install.args.back() = packageName(agent) + "@latest";
    run = runs.run(stop, install);
    logStep(agent, "npm", run);
  }
  if (!run.status) return std::unexpected(stepFailure(stop, "npm", run));

  // The one script that runs: the postinstall the agent's package names
  // itself (Claude Code's puts its native program in place), in the tool
  // environment and under the same stop.
  const std::string package = prefix + "/lib/node_modules/" + packageName(agent);
  const auto manifest = parseJson(readFileText(package + "/package.json").value_or(""));
  std::string installed = version;
  if (byTag) {
    installed = manifest && manifest->is_object() ? jsonString(*manifest, "version") : "";
    if (!safeVersion(installed)) return fail("安装源返回了无效的软件信息");
  }
  if (manifest && manifest->is_object()) {
    auto scripts = manifest->find("scripts");
    if (scripts != manifest->end() && scripts->is_object() &&
        !jsonString(*scripts, "postinstall").empty()) {
      ToolCommand post;
      post.program = node;
      post.args = {npm, "run-script", "postinstall"};
      post.env = env;
      post.cwd = package;
      auto ran = runs.run(stop, post);
      logStep(agent, "npm", ran);
      if (!ran.status) return std::unexpected(stepFailure(stop, "npm", ran));
    }
  }

  QV_ASSIGN_OR_RETURN(ToolEntry staged, npmEntry(prefix, node, agent, context_.options.goos));
  ToolCommand verify;
  verify.program = staged.program;
  verify.args = staged.args;
  verify.args.push_back("--version");
  verify.env = env;
  auto checked = runs.run(stop, verify);
  logStep(agent, "verify", checked);
  if (!checked.status) return std::unexpected(stepFailure(stop, "verify", checked));

  // A name of our own for the version folder: made and removed again, so
  // the rename cannot land inside a folder that already exists.
  QV_ASSIGN_OR_RETURN(std::string final, makeTempFolder(agentDir, installed + "-"));
  if (::rmdir(final.c_str()) != 0) return fail(errnoText("rmdir", final, errno));
  if (::rename(prefix.c_str(), final.c_str()) != 0) return fail(errnoText("rename", prefix, errno));

  QV_ASSIGN_OR_RETURN(ToolEntry entry, npmEntry(final, node, agent, context_.options.goos));
  entry.version = installed;
  // The launcher first and the record of the installed version last: a
  // kill in between leaves a tool that is not recorded (and so installed
  // again), never a record that login shells cannot find.
  QV_TRY(writeLauncher(agent, entry));
  QV_TRY(writePrivateFile(agentDir + "/active.json", encodeToolEntry(entry)));
  rows_.recordInstalled(agent, entry);
  return persistToolPath(progress);
}

Result<NpmRelease> NpmInstalls::latest(std::stop_token stop, core::Agent agent) {
  const std::string package = packageName(agent);
  Json doc;
  // The scoped name keeps its "/": the registry answers both forms.
  QV_TRY(context_.download->metadata(stop, context_.options.registry + "/" + package + "/latest",
                                     doc));
  NpmRelease release;
  if (doc.is_object()) {
    release.name = jsonString(doc, "name");
    release.version = jsonString(doc, "version");
    if (auto dist = doc.find("dist"); dist != doc.end() && dist->is_object())
      release.tarball = jsonString(*dist, "tarball");
  }
  if (release.name != package || !safeVersion(release.version) ||
      !allowedDownloadURL(release.tarball))
    return fail("安装源返回了无效的软件信息");
  return release;
}

}  // namespace qv::installer
