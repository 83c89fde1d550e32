#include "installer/tool_manager.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>

#include "base/build_config.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/core.h"
#include "installer/mac_programs.h"
#include "installer/tool_archive.h"
#include "installer/tool_download.h"

namespace qv::installer {
namespace {

constexpr const char* kAgents[] = {"claude", "codex"};
// Versions longer than this in a state file discard the whole file.
constexpr std::size_t kMaxVersion = 100;

bool knownAgent(const std::string& agent) { return agent == "claude" || agent == "codex"; }

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<Json> readJsonFile(const std::string& path) {
  auto text = readFileText(path);
  if (!text) return std::nullopt;
  auto json = parseJson(*text);
  if (!json || !json->is_object()) return std::nullopt;
  return std::move(*json);
}

// A text member that must be a string when present.
bool textMember(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool boolMember(const Json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::optional<InstallFailure> decodeFailure(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  InstallFailure f;
  if (!textMember(j, "code", f.code) || !textMember(j, "stage", f.stage) ||
      !textMember(j, "source", f.source) || !textMember(j, "nativeCode", f.nativeCode) ||
      !textMember(j, "message", f.message) || !textMember(j, "detail", f.detail) ||
      !boolMember(j, "retryable", f.retryable))
    return std::nullopt;
  return f;
}

// A stored component status; one left "running" by an engine that ended
// mid-install is read back as "interrupted".
std::optional<ComponentStatus> decodeComponentStatus(const Json& j) {
  ComponentStatus c;
  if (!textMember(j, "status", c.status) || !textMember(j, "source", c.source) ||
      !textMember(j, "phase", c.phase) || !textMember(j, "message", c.message) ||
      !textMember(j, "updatedAt", c.updatedAt))
    return std::nullopt;
  if (auto it = j.find("failure"); it != j.end() && !it->is_null()) {
    auto f = decodeFailure(*it);
    if (!f) return std::nullopt;
    c.failure = std::make_shared<const InstallFailure>(std::move(*f));
  }
  if (c.status == "running") c.status = "interrupted";
  return c;
}

// The four numbers of a version text.
std::array<std::uint64_t, 4> versionNumbers(std::string_view v) {
  v = trimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::size_t end = 0;
  while (end < v.size() && !std::isspace(static_cast<unsigned char>(v[end]))) ++end;
  v = v.substr(0, end);
  std::array<std::uint64_t, 4> out{};
  for (std::size_t part = 0; part < 4 && !v.empty(); ++part) {
    std::size_t dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    std::uint64_t n = 0;
    bool plain = !piece.empty() && piece.size() <= 19;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        plain = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out[part] = plain ? n : 0;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

std::vector<std::string_view> pathParts(const std::string& cleaned) {
  std::vector<std::string_view> parts;
  std::string_view rest = cleaned;
  if (rest == ".") return parts;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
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

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

const char* cliProbeWord(CliProbe probe) {
  switch (probe) {
    case CliProbe::found:
      return "found";
    case CliProbe::unknown:
      return "unknown";
    case CliProbe::missing:
      break;
  }
  return "missing";
}

std::string encodeToolEntry(const ToolEntry& entry) {
  JsonWriter w;
  w.beginObject().field("program", entry.program);
  if (!entry.args.empty()) w.key("args").stringList(entry.args);
  w.field("version", entry.version).endObject();
  return w.take();
}

std::optional<ToolEntry> decodeToolEntry(std::string_view text) {
  auto json = parseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  ToolEntry entry;
  if (!textMember(*json, "program", entry.program) || !textMember(*json, "version", entry.version))
    return std::nullopt;
  if (auto it = json->find("args"); it != json->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& arg : *it) {
      if (!arg.is_string()) return std::nullopt;
      entry.args.push_back(arg.get<std::string>());
    }
  }
  return entry;
}

bool newerVersion(std::string_view candidate, std::string_view current) {
  if (candidate.empty()) return false;
  if (current.empty()) return true;
  auto a = versionNumbers(candidate);
  auto b = versionNumbers(current);
  for (std::size_t i = 0; i < 4; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

bool pathInside(std::string_view base, std::string_view path) {
  const std::string b = core::cleanPath(base);
  const std::string p = core::cleanPath(path);
  const bool bRooted = b.front() == '/';
  if (bRooted != (p.front() == '/')) return false;
  auto bp = pathParts(b);
  auto pp = pathParts(p);
  if (pp.size() < bp.size()) return false;
  for (std::size_t i = 0; i < bp.size(); ++i)
    if (bp[i] != pp[i]) return false;
  // A cleaned path climbs only at its start: what is left of it must not.
  return pp.size() == bp.size() || pp[bp.size()] != "..";
}

std::string toolRoot(const std::string& home) { return home + "/.quorvantix/tools"; }

ToolManager::ToolManager(std::shared_ptr<const Platform> platform, ToolManagerOptions options)
    : platform_(std::move(platform)), options_(std::move(options)) {
  root_ = options_.root.empty() ? toolRoot(platform_->homeDir()) : options_.root;
  if (options_.registry.empty()) options_.registry = build::kNpmRegistry;
  if (options_.nodeDist.empty()) options_.nodeDist = build::kNodeDist;
  download_ = options_.download;
  if (!download_) download_ = unavailableDownloads();
  runs_ = std::make_unique<ToolRuns>(root_, !options_.isolate);
  // An engine killed in the middle of an install may have left its npm
  // running, still writing into the tree: it is ended first, then what the
  // kill left is removed (temporary files, unpacking folders, npm prefixes),
  // except what an engine still running is busy with.
  runs_->endOrphans();
  for (const std::string& folder :
       {root_, root_ + "/bin", root_ + "/node", root_ + "/claude", root_ + "/codex"})
    (void)removeStaleTemps(folder);  // a folder that cannot be cleaned keeps the stray file
  runs_->removeStaleFolders(root_ + "/node", "stage-");
  for (const char* agent : kAgents) runs_->removeStaleFolders(root_ + "/" + agent, "install-");
  // A desktop app's unpacking folder may still hold the attached image,
  // which goes first, and its copy half made in ~/Applications.
  runs_->removeStaleFolders(root_, kGUIStagePrefix, [&](const std::string& stage) {
    struct stat st {};
    const std::string mount = stage + "/mount";
    if (::lstat(mount.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) detachImage(*runs_, mount);
  });
  if (const std::string home = platform_->homeDir(); home.starts_with('/'))
    runs_->removeStaleFolders(home + "/" + macPrograms().userApplications, kGUICopyPrefix);
  for (const char* agent : kAgents) {
    ToolStatus row;
    row.agent = agent;
    row.guiAvailable = options_.desktopApps;
    loadRow(row);
    // A tool recorded as installed whose launcher is gone (a kill between
    // the two writes of an older engine, a launcher deleted) is not shown as
    // installed before a probe has had its say.
    if (auto entry = readEntry(agent); entry && row.cliInstalled && !launcherRuns(agent, *entry)) {
      row.cliInstalled = false;
      row.cliVersion.clear();
    }
    rows_.push_back(std::move(row));
  }
}

// The persisted parts of a row: the component statuses, the last inspection
// and the newest versions. Anything unreadable leaves the defaults.
void ToolManager::loadRow(ToolStatus& row) {
  const std::string dir = root_ + "/" + row.agent;
  for (const char* component : {"cli", "gui"}) {
    auto json = readJsonFile(dir + "/" + component + "-status.json");
    if (!json) continue;
    auto status = decodeComponentStatus(*json);
    if (!status) continue;
    auto record = std::make_shared<const ComponentStatus>(std::move(*status));
    (std::string_view(component) == "cli" ? row.cliInstall : row.guiInstall) = record;
  }
  if (auto json = readJsonFile(dir + "/inspected.json")) {
    ToolStatus read = row;
    if (boolMember(*json, "cliInstalled", read.cliInstalled) &&
        textMember(*json, "cliVersion", read.cliVersion) &&
        boolMember(*json, "guiInstalled", read.guiInstalled) &&
        textMember(*json, "guiVersion", read.guiVersion) &&
        boolMember(*json, "guiInspected", read.guiInspected) &&
        read.cliVersion.size() <= kMaxVersion && read.guiVersion.size() <= kMaxVersion) {
      read.inspected = true;
      row = std::move(read);
    }
  }
  if (auto json = readJsonFile(dir + "/latest.json")) {
    std::string cli, gui;
    if (textMember(*json, "cli", cli) && textMember(*json, "gui", gui) &&
        cli.size() <= kMaxVersion && gui.size() <= kMaxVersion) {
      row.latestCli = cli;
      row.latestGui = gui;
    }
  }
}

void ToolManager::setOrigin(const std::string& origin) {
  std::lock_guard lock(mu_);
  origin_ = origin;
}

std::string ToolManager::origin() const {
  std::lock_guard lock(mu_);
  return origin_;
}

std::string ToolManager::nodePath() const {
  std::lock_guard lock(mu_);
  return node_;
}

ToolStatus* ToolManager::rowLocked(const std::string& agent) {
  for (auto& r : rows_)
    if (r.agent == agent) return &r;
  return nullptr;
}

std::optional<ToolEntry> ToolManager::readEntry(const std::string& agent) const {
  if (!knownAgent(agent)) return std::nullopt;
  auto text = readFileText(root_ + "/" + agent + "/active.json");
  if (!text) return std::nullopt;
  auto entry = decodeToolEntry(*text);
  if (!entry || !pathInside(root_, entry->program)) return std::nullopt;
  for (const auto& arg : entry->args)
    if (!arg.empty() && arg.front() == '/' && !pathInside(root_, arg)) return std::nullopt;
  return entry;
}

std::string ToolManager::findTool(const std::string& agent) const {
  // A relative PATH entry would make the answer depend on the working folder.
  auto found = findInPath(agent, platform_->path(), PathEntries::absoluteOnly);
  if (!found.empty()) return found;
  for (const auto& dir : platform_->cliDirs()) {
    for (const char* ext : {"", ".exe", ".cmd"}) {
      std::string candidate = dir + "/" + agent + ext;
      if (isFile(candidate)) return candidate;
    }
  }
  return "";
}

bool ToolManager::launcherRuns(const std::string& agent, const ToolEntry& entry) const {
  const std::string path = root_ + "/bin/" + agent;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return false;
  return launcherNames(readFileText(path).value_or(""), entry);
}

std::pair<ToolEntry, CliProbe> ToolManager::probeCLIProcess(const std::string& agent) {
  if (!knownAgent(agent)) return {{}, CliProbe::missing};
  ToolEntry candidate;
  // The managed record counts only with the launcher that login shells find
  // running that very tool: without it the tool is not installed for the
  // user, and the next install repairs it.
  if (auto entry = readEntry(agent)) {
    if (!launcherRuns(agent, *entry)) return {{}, CliProbe::missing};
    if (!entry->version.empty() && isFile(entry->program)) return {*entry, CliProbe::found};
    candidate.program = entry->program;
    candidate.args = entry->args;
  } else {
    if (options_.isolate) return {{}, CliProbe::missing};
    candidate.program = findTool(agent);
  }
  if (candidate.program.empty()) return {{}, CliProbe::missing};
  ToolCommand command;
  command.program = candidate.program;
  command.args = candidate.args;
  command.args.push_back("--version");
  command.env = environment();
  command.limit = options_.timing.probeLimit;
  auto run = runs_->run({}, command);
  if (!run.status) return {{}, run.timedOut() ? CliProbe::unknown : CliProbe::missing};
  static const RE2 kVersion("([0-9]+\\.[0-9]+\\.[0-9]+(?:\\.[0-9]+)?)");
  std::string version;
  if (!RE2::PartialMatch(run.output, kVersion, &version)) return {{}, CliProbe::missing};
  candidate.version = version.substr(0, kMaxVersion);
  return {candidate, CliProbe::found};
}

bool ToolManager::cliReady(const std::string& agent) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  if (!rowLocked(agent)) return false;
  std::shared_ptr<Flight> flight;
  for (;;) {
    auto it = probed_.find(agent);
    if (it != probed_.end() && Clock::now() - it->second < options_.timing.probeFresh)
      return rowLocked(agent)->cliInstalled;
    auto running = probing_.find(agent);
    if (running == probing_.end()) break;
    // One probe per agent: wait for the one in flight, then read its answer.
    auto waitFor = running->second;
    probeDone_.wait(lock, [&] { return waitFor->done; });
  }
  flight = std::make_shared<Flight>();
  probing_[agent] = flight;
  lock.unlock();

  const auto started = Clock::now();
  auto [entry, result] = probeCLIProcess(agent);

  lock.lock();
  ToolStatus* row = rowLocked(agent);
  if (result == CliProbe::unknown) {
    // The probe timed out: keep what the row says and try again soon.
    probed_[agent] = Clock::now() - (options_.timing.probeFresh - options_.timing.unknownRetry);
  } else {
    probed_[agent] = Clock::now();
    const bool found = result == CliProbe::found;
    const std::string version = found ? entry.version : "";
    if (!row->inspected || row->cliInstalled != found || row->cliVersion != version)
      ++rowsGeneration_;
    row->inspected = true;
    row->cliInstalled = found;
    row->cliVersion = version;
    if (found) entries_[agent] = entry;
  }
  const bool installed = row->cliInstalled;
  probing_.erase(agent);
  flight->done = true;
  probeDone_.notify_all();
  lock.unlock();

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  diagnostic(agent, "cli", "probe", "local",
             "elapsed_ms=" + std::to_string(elapsed) + " result=" + cliProbeWord(result), nullptr);
  if (result != CliProbe::unknown) saveInspection(agent);
  return installed;
}

void ToolManager::forgetCLIProbe(const std::string& agent) {
  std::lock_guard lock(mu_);
  probed_.erase(agent);
}

void ToolManager::saveInspection(const std::string& agent) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    ToolStatus* row = rowLocked(agent);
    if (!row) return;
    JsonWriter w;
    w.beginObject()
        .field("cliInstalled", row->cliInstalled)
        .fieldIfNotEmpty("cliVersion", row->cliVersion)
        .field("guiInstalled", row->guiInstalled)
        .fieldIfNotEmpty("guiVersion", row->guiVersion)
        .field("guiInspected", row->guiInspected)
        .endObject();
    text = w.take();
  }
  const std::string dir = root_ + "/" + agent;
  if (!makeFolders(dir)) return;
  (void)writePrivateFile(dir + "/inspected.json", text);  // a lost inspection is found again
}

void ToolManager::recordLatest(const std::string& agent, const std::string& cli,
                               const std::string& gui) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    ToolStatus* row = rowLocked(agent);
    if (!row) return;
    if (!cli.empty()) row->latestCli = cli;
    if (!gui.empty()) row->latestGui = gui;
    ++rowsGeneration_;
    JsonWriter w;
    w.beginObject().field("cli", row->latestCli).field("gui", row->latestGui).endObject();
    text = w.take();
  }
  const std::string dir = root_ + "/" + agent;
  if (!makeFolders(dir)) return;
  (void)writePrivateFile(dir + "/latest.json", text);  // the next update check writes it again
}

std::vector<std::string> ToolManager::environment() {
  const std::string& registry = options_.registry;
  std::call_once(configOnce_, [&] {
    if (!makeFolders(root_)) return;
    // Failures are ignored: npm is also told every setting by the environment.
    (void)writePrivateFile(root_ + "/npmrc", "registry=" + registry +
                                                 "\n@openai:registry=" + registry +
                                                 "\n@anthropic-ai:registry=" + registry + "\n");
    (void)writePrivateFile(root_ + "/npm-globalrc", "");
  });
  std::vector<std::string> env;
  std::string augmented;
  for (auto& entry : platform_->cmdEnv({})) {
    if (entry.starts_with("PATH=")) augmented = entry.substr(5);
    if (passesToolFilter(entry)) env.push_back(std::move(entry));
  }
  const std::string node = nodePath();
  std::string path = "PATH=";
  if (!node.empty()) path += folderOf(node) + ":";
  path += root_ + "/bin:" + augmented;
  env.push_back(std::move(path));
  env.push_back("DISABLE_AUTOUPDATER=1");
  env.push_back("npm_config_registry=" + registry);
  env.push_back("npm_config_cache=" + root_ + "/npm-cache");
  env.push_back("npm_config_userconfig=" + root_ + "/npmrc");
  env.push_back("npm_config_globalconfig=" + root_ + "/npm-globalrc");
  env.push_back("npm_config_maxsockets=3");
  // Packages' install scripts stay off for every npm the tools start; the
  // installer runs the one script it trusts itself.
  env.push_back("npm_config_ignore_scripts=true");
  env.push_back("npm_config_include=optional");
  env.push_back("npm_config_allow_scripts=@anthropic-ai/claude-code");
  return env;
}

std::vector<ToolStatus> ToolManager::snapshot() {
  std::lock_guard lock(mu_);
  std::vector<ToolStatus> rows;
  for (const char* agent : kAgents) {
    ToolStatus row = *rowLocked(agent);
    row.updateAvailable =
        (!row.cliVersion.empty() && newerVersion(row.latestCli, row.cliVersion)) ||
        (!row.guiVersion.empty() && newerVersion(row.latestGui, row.guiVersion));
    rows.push_back(std::move(row));
  }
  return rows;
}

ToolStatus ToolManager::state(const std::string& agent) {
  std::lock_guard lock(mu_);
  ToolStatus* row = rowLocked(agent);
  return row ? *row : ToolStatus{};
}

void ToolManager::component(const std::string& agent, const std::string& component,
                            const std::string& status, const std::string& message,
                            std::shared_ptr<const InstallFailure> failure) {
  std::shared_ptr<const ComponentStatus> record;
  {
    std::lock_guard lock(mu_);
    ToolStatus* row = rowLocked(agent);
    if (!row) return;
    record = applyComponentStatus(*row, component, status, message, std::move(failure));
    ++rowsGeneration_;
  }
  writeComponentStatusFile(root_, agent, component == "cli" ? "cli" : "gui", *record);
}

void ToolManager::componentError(const std::string& agent, const std::string& component,
                                 const Status& result) {
  ComponentOutcome outcome = componentOutcome(result);
  this->component(agent, component, outcome.status, outcome.message, std::move(outcome.failure));
}

void ToolManager::diagnostic(const std::string& agent, const std::string& component,
                             const std::string& stage, const std::string& source,
                             std::string_view output, const Error* error) {
  if (!knownAgent(agent)) return;
  appendDiagnostic(root_, agent, component, stage, source, output, error);
  std::lock_guard lock(mu_);
  ++rowsGeneration_;
}

std::string ToolManager::diagnostics(const std::string& agent) {
  if (!knownAgent(agent)) return "";
  std::uint64_t generation = 0;
  const std::uint64_t redaction = installRedactionGeneration();
  {
    std::lock_guard lock(mu_);
    auto it = diagnostics_.find(agent);
    if (it != diagnostics_.end() && it->second.rows == rowsGeneration_ &&
        it->second.redaction == redaction)
      return it->second.text;
    generation = rowsGeneration_;
  }
  std::string text = diagnosticsReport(root_, agent, options_.goos, options_.arch, snapshot());
  std::lock_guard lock(mu_);
  if (generation == rowsGeneration_) diagnostics_[agent] = {generation, redaction, text};
  return text;
}

std::shared_ptr<DownloadSource> unavailableDownloads() {
  // The answer of every fetch while the engine carries no downloader.
  class Unavailable final : public DownloadSource {
   public:
    Status metadata(std::stop_token, const std::string&, Json&) override { return refuse(); }
    Result<std::string> text(std::stop_token, const std::string&, std::size_t) override {
      return refuse();
    }
    Result<std::string> file(std::stop_token, const std::string&, const std::string&,
                             const Progress&) override {
      return refuse();
    }

   private:
    static std::unexpected<Error> refuse() {
      return fail("installer download unavailable", &errDownloadUnavailable);
    }
  };
  static const auto source = std::make_shared<Unavailable>();
  return source;
}

Status ToolManager::launchCLI(const std::string& agent, const std::string& key) {
  if (!cliReady(agent)) return fail("助手启动检查失败");
  return platform_->launch(agent, key);
}

bool ToolManager::guiRunning(const std::string& agent) {
  const GUIApp app = inspectGUI(std::stop_token{}, std::chrono::seconds(3), platform_->homeDir(),
                                agent, runs_.get());
  return !app.path.empty() && guiIsRunning(app, runs_.get());
}

std::shared_ptr<ToolManager> newToolManager(std::shared_ptr<const Platform> platform) {
  // Every fetch of the installer goes through the one verified downloader:
  // the download rules on each hop, the cache in the tools tree and the
  // transfer places shared with the rest of the process.
  ToolManagerOptions options;
  options.download = std::make_shared<ToolDownloader>(newDownloadClient(),
                                                      toolRoot(platform->homeDir()) + "/cache",
                                                      allowedDownloadURL, sharedDownloadSlots());
  return std::make_shared<ToolManager>(std::move(platform), std::move(options));
}

}  // namespace qv::installer
