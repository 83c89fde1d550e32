/*
 * Holds one status row per agent in memory behind mu_ and mirrors parts of it to JSON files in the
 * agent's folder under the root. load fills the rows from those files; after that, probes,
 * installs and version checks change a row under the lock, and the file work happens once the lock
 * is released. snapshot and recordInstalled use a row without testing for null, so load has to run
 * first. Changes that affect the diagnostics report raise rowsGeneration_, which tells diagnostics
 * whether its cached text still holds.
 */
#include "installer/tool_rows.h"

#include "base/files.h"
#include "base/json.h"
#include "installer/component_status.h"
#include "installer/tool_archive.h"

namespace qv::installer {
namespace {

// A missing file, malformed JSON and a top-level value that is no object all give nullopt, so
// callers can look up members without checking the type again.
std::optional<Json> readJsonFile(const std::string& path) {
  auto text = readFileText(path);
  if (!text) return std::nullopt;
  auto json = parseJson(*text);
  if (!json || !json->is_object()) return std::nullopt;
  return std::move(*json);
}

// All or nothing: one member that its reader refuses discards the whole failure.
std::optional<InstallFailure> decodeFailure(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  InstallFailure f;
  if (!readStringMember(j, "code", f.code) || !readStringMember(j, "stage", f.stage) ||
      !readStringMember(j, "source", f.source) ||
      !readStringMember(j, "nativeCode", f.nativeCode) ||
      !readStringMember(j, "message", f.message) || !readStringMember(j, "detail", f.detail) ||
      !readBoolMember(j, "retryable", f.retryable))
    return std::nullopt;
  return f;
}

// A stored component status; one left "running" by an engine that ended
// mid-install is read back as "interrupted".
std::optional<ComponentStatus> decodeComponentStatus(const Json& j) {
  ComponentStatus c;
  if (!readStringMember(j, "status", c.status) || !readStringMember(j, "source", c.source) ||
      !readStringMember(j, "phase", c.phase) || !readStringMember(j, "message", c.message) ||
      !readStringMember(j, "updatedAt", c.updatedAt))
    return std::nullopt;
  // An absent or null failure is normal and leaves the pointer empty, while one that is present
  // but does not decode rejects the whole status.
  if (auto it = j.find("failure"); it != j.end() && !it->is_null()) {
    auto f = decodeFailure(*it);
    if (!f) return std::nullopt;
    c.failure = std::make_shared<const InstallFailure>(std::move(*f));
  }
  if (c.status == "running") c.status = "interrupted";
  return c;
}

}  // namespace

ToolRows::ToolRows(const ToolContext& context) : context_(context) {}

void ToolRows::load() {
  // The rows are built in a local vector so that no file is read under mu_, then put in place in
  // one step.
  std::vector<ToolStatus> rows;
  for (core::Agent agent : core::kAllAgents) {
    ToolStatus row;
    row.agent = agentWord(agent);
    row.guiAvailable = context_.options.desktopApps;
    loadRow(agent, row);
    rows.push_back(std::move(row));
  }
  std::lock_guard lock(mu_);
  rows_ = std::move(rows);
}

void ToolRows::markNotInstalled(core::Agent agent) {
  std::lock_guard lock(mu_);
  ToolStatus* row = rowLocked(agent);
  if (!row) return;
  row->cliInstalled = false;
  // With the version empty, snapshot stops counting a newer command-line release as an update for
  // this agent.
  row->cliVersion.clear();
}

// The row is still the caller's own here, so no lock is needed. Each file is taken or skipped by
// itself: a bad latest.json does not cost the row its inspection.
void ToolRows::loadRow(core::Agent agent, ToolStatus& row) {
  const std::string dir = context_.root + "/" + agentWord(agent);
  for (Component component : {Component::Cli, Component::Gui}) {
    auto json = readJsonFile(dir + "/" + std::string(componentId(component)) + "-status.json");
    if (!json) continue;
    auto status = decodeComponentStatus(*json);
    if (!status) continue;
    auto record = std::make_shared<const ComponentStatus>(std::move(*status));
    (component == Component::Cli ? row.cliInstall : row.guiInstall) = record;
  }
  if (auto json = readJsonFile(dir + "/inspected.json")) {
    // Members are read into a copy, so a failure halfway leaves row untouched. The copy starts
    // from row to carry over the component statuses set above.
    ToolStatus read = row;
    if (readBoolMember(*json, "cliInstalled", read.cliInstalled) &&
        readStringMember(*json, "cliVersion", read.cliVersion) &&
        readBoolMember(*json, "guiInstalled", read.guiInstalled) &&
        readStringMember(*json, "guiVersion", read.guiVersion) &&
        readBoolMember(*json, "guiInspected", read.guiInspected) &&
        read.cliVersion.size() <= kMaxVersion && read.guiVersion.size() <= kMaxVersion) {
      // A restored inspection counts as inspected, but probed_ stays empty, so the first cliReady
      // still runs a probe.
      read.inspected = true;
      row = std::move(read);
    }
  }
  if (auto json = readJsonFile(dir + "/latest.json")) {
    // The two versions are accepted together or not at all.
    std::string cli, gui;
    if (readStringMember(*json, "cli", cli) && readStringMember(*json, "gui", gui) &&
        cli.size() <= kMaxVersion && gui.size() <= kMaxVersion) {
      row.latestCli = cli;
      row.latestGui = gui;
    }
  }
}

void ToolRows::setOrigin(const std::string& origin) {
  std::lock_guard lock(mu_);
  origin_ = origin;
}

std::string ToolRows::origin() const {
  std::lock_guard lock(mu_);
  return origin_;
}

// The caller holds mu_, and the pointer is good only while it does, since load replaces the
// vector. Before load the result is null.
ToolStatus* ToolRows::rowLocked(core::Agent agent) {
  // The rows are loaded in the order of kAllAgents, whose index is the
  // enum's value.
  const auto index = static_cast<std::size_t>(agent);
  return index < rows_.size() ? &rows_[index] : nullptr;
}

bool ToolRows::cliReady(core::Agent agent, const Probe& probe) {
  using Clock = std::chrono::steady_clock;
  const ToolManagerTiming& timing = context_.options.timing;
  std::unique_lock lock(mu_);
  if (!rowLocked(agent)) return false;
  std::shared_ptr<Flight> flight;
  // Each pass ends in one of three ways: a fresh answer is returned, another caller's probe is
  // awaited, or this caller leaves the loop to probe. After a wait the checks start over, because
  // the answer may have been forgotten meanwhile.
  for (;;) {
    auto it = probed_.find(agent);
    if (it != probed_.end() && Clock::now() - it->second < timing.probeFresh)
      return rowLocked(agent)->cliInstalled;
    auto running = probing_.find(agent);
    if (running == probing_.end()) break;
    // One probe per agent: wait for the one in flight, then read its answer.
    auto waitFor = running->second;
    // waitFor keeps the Flight alive after the prober erases it from probing_. Testing its own
    // flag, not the map, means a later probe for the same agent cannot hold this waiter back.
    probeDone_.wait(lock, [&] { return waitFor->done; });
  }
  // The flight is registered before the lock is released, so a second caller finds it and waits
  // instead of probing too.
  flight = std::make_shared<Flight>();
  probing_[agent] = flight;
  lock.unlock();

  const auto started = Clock::now();
  auto [entry, result] = probe();

  lock.lock();
  // The row is looked up again because load may have replaced the rows while the lock was
  // released.
  ToolStatus* row = rowLocked(agent);
  // The stamp is backdated: if probeFresh were 60 s and unknownRetry 5 s, it would lie 55 s in the
  // past and go stale 5 s from now.
  if (result == CliProbe::unknown) {
    // The probe timed out: keep what the row says and try again soon.
    probed_[agent] = Clock::now() - (timing.probeFresh - timing.unknownRetry);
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
  // The stamp, the erase and the flag change under one hold of the lock, so a woken waiter sees
  // the new answer and no flight.
  probing_.erase(agent);
  flight->done = true;
  probeDone_.notify_all();
  lock.unlock();

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // diagnostic and saveInspection both take mu_, which is not recursive, so they must come after
  // the unlock.
  diagnostic(agent, Component::Cli, "probe", "local",
             "elapsed_ms=" + std::to_string(elapsed) + " result=" + cliProbeWord(result), nullptr);
  if (result != CliProbe::unknown) saveInspection(agent);
  return installed;
}

void ToolRows::forgetProbe(core::Agent agent) {
  std::lock_guard lock(mu_);
  // Just the time stamp goes; the row keeps its last answer until a new probe replaces it.
  probed_.erase(agent);
}

void ToolRows::recordInstalled(core::Agent agent, const ToolEntry& entry) {
  std::lock_guard lock(mu_);
  entries_[agent] = entry;
  ToolStatus* row = rowLocked(agent);
  row->cliInstalled = true;
  row->cliVersion = entry.version;
  row->inspected = true;
  // The stamp lets cliReady answer from this row for the next probeFresh without running a probe.
  probed_[agent] = std::chrono::steady_clock::now();
  ++rowsGeneration_;
}

void ToolRows::recordGUI(core::Agent agent, const GUIApp& app) {
  {
    std::lock_guard lock(mu_);
    ToolStatus* row = rowLocked(agent);
    if (!row) return;
    // An empty path means that no app was found.
    row->guiInstalled = !app.path.empty();
    row->guiVersion = app.version;
    row->guiInspected = true;
    ++rowsGeneration_;
  }
  saveInspection(agent);
}

void ToolRows::saveInspection(core::Agent agent) {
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
  const std::string dir = context_.root + "/" + agentWord(agent);
  if (!makeDirs(dir, 0700)) return;
  // Every probe saves its answer, and most answers are the ones saved
  // already: rewriting the same bytes would cost an install two flushes to
  // the disk on its way for nothing.
  const std::string path = dir + "/inspected.json";
  // A file that cannot be read compares unequal to the text, so it is written.
  if (readFileText(path) == text) return;
  (void)writePrivateFile(path, text);  // a lost inspection is found again
}

void ToolRows::recordLatest(core::Agent agent, const std::string& cli, const std::string& gui) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    ToolStatus* row = rowLocked(agent);
    if (!row) return;
    // With 2.0.0 and 1.4.0 in the row, a call with "2.1.0" and "" leaves 2.1.0 and 1.4.0, and that
    // merged pair goes to the file.
    if (!cli.empty()) row->latestCli = cli;
    if (!gui.empty()) row->latestGui = gui;
    ++rowsGeneration_;
    JsonWriter w;
    w.beginObject().field("cli", row->latestCli).field("gui", row->latestGui).endObject();
    text = w.take();
  }
  const std::string dir = context_.root + "/" + agentWord(agent);
  if (!makeDirs(dir, 0700)) return;
  (void)writePrivateFile(dir + "/latest.json", text);  // the next update check writes it again
}

std::vector<ToolStatus> ToolRows::snapshot() {
  std::lock_guard lock(mu_);
  std::vector<ToolStatus> rows;
  for (core::Agent agent : core::kAllAgents) {
    ToolStatus row = *rowLocked(agent);
    // Computed on the copy and not stored in the row. A component with no known version never
    // counts; a newer release of either one is enough.
    row.updateAvailable =
        (!row.cliVersion.empty() && newerVersion(row.latestCli, row.cliVersion)) ||
        (!row.guiVersion.empty() && newerVersion(row.latestGui, row.guiVersion));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Unlike snapshot, this does not compute updateAvailable.
ToolStatus ToolRows::state(core::Agent agent) {
  std::lock_guard lock(mu_);
  ToolStatus* row = rowLocked(agent);
  return row ? *row : ToolStatus{};
}

void ToolRows::component(core::Agent agent, Component component, const std::string& status,
                         const std::string& message,
                         std::shared_ptr<const InstallFailure> failure) {
  std::shared_ptr<const ComponentStatus> record;
  {
    std::lock_guard lock(mu_);
    ToolStatus* row = rowLocked(agent);
    if (!row) return;
    record = applyComponentStatus(*row, component, status, message, std::move(failure));
    ++rowsGeneration_;
  }
  // The record is shared and const, so it can be written out without the lock even if the row has
  // since moved on to another.
  writeComponentStatusFile(context_.root, agent, component, *record);
}

void ToolRows::componentError(core::Agent agent, Component component, const Status& result) {
  ComponentOutcome outcome = componentOutcome(result, context_.redactor);
  // this-> is needed because the parameter named component hides the method.
  this->component(agent, component, outcome.status, outcome.message, std::move(outcome.failure));
}

void ToolRows::diagnostic(core::Agent agent, Component component, const std::string& stage,
                          const std::string& source, std::string_view output, const Error* error) {
  // The line is appended before the generation rises. The other way round, a report could read the
  // old log under the new number and be kept as current.
  context_.diagnostics->append(agent, component, stage, source, output, error);
  std::lock_guard lock(mu_);
  ++rowsGeneration_;
}

std::string ToolRows::diagnostics(core::Agent agent) {
  std::uint64_t generation = 0;
  // Read before the report is made: if the redactor learns something meanwhile, the cached text
  // carries the older number and the next call makes it again.
  const std::uint64_t redaction = context_.redactor.generation();
  {
    std::lock_guard lock(mu_);
    auto it = diagnostics_.find(agent);
    if (it != diagnostics_.end() && it->second.rows == rowsGeneration_ &&
        it->second.redaction == redaction)
      return it->second.text;
    generation = rowsGeneration_;
  }
  // snapshot takes mu_ itself, so the lock is released before this call.
  std::string text =
      context_.diagnostics->report(agent, context_.options.goos, context_.options.arch, snapshot());
  std::lock_guard lock(mu_);
  // If the generation went from 7 to 8 during the report, the text is still returned but not
  // cached.
  if (generation == rowsGeneration_) diagnostics_[agent] = {generation, redaction, text};
  return text;
}

}  // namespace qv::installer
