// The tool installer's records that the state object publishes: one status
// row per agent, the progress of each component, classified failures, the
// visible install tasks and the tool-update check.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/json.h"

namespace qv::installer {

// Progress texts of a long operation, one line each.
using ProgressFn = std::function<void(const std::string&)>;

// A classified install failure as the page shows it.
struct InstallFailure {
  std::string code;
  std::string stage;
  std::string source;      // left out when empty
  std::string nativeCode;  // left out when empty
  std::string message;
  std::string detail;  // left out when empty
  bool retryable = false;
};

// The progress of one component (cli or gui) of one agent. Made new on every
// change and never altered once stored, so rows may share it.
struct ComponentStatus {
  std::string status;  // running, ready, cancelled, failed, interrupted
  std::string source;  // left out when empty
  std::string phase;
  std::string message;
  std::shared_ptr<const InstallFailure> failure;  // left out when absent
  std::string updatedAt;
};

// One agent's tools as the tool manager knows them.
struct ToolStatus {
  std::string agent;
  bool cliInstalled = false;
  bool guiInstalled = false;
  std::string cliVersion;  // left out when empty
  std::string guiVersion;  // left out when empty
  std::string latestCli;   // left out when empty
  std::string latestGui;   // left out when empty
  bool guiAvailable = false;
  std::string note;              // left out when empty
  bool updateAvailable = false;  // left out when false
  bool inspected = false;
  bool guiInspected = false;
  std::shared_ptr<const ComponentStatus> cliInstall;  // left out when absent
  std::shared_ptr<const ComponentStatus> guiInstall;  // left out when absent
};

// What the page sees of one install task.
struct InstallTask {
  std::string agent;
  std::string line;
  bool busy = false;
  std::string error;       // left out when empty
  bool cancelled = false;  // left out when false
};

// State of the background check for newer tool versions.
struct UpdateCheckState {
  bool checking = false;
  std::string error;      // left out when empty
  std::string checkedAt;  // RFC 3339 UTC, left out when empty
};

void writeJson(JsonWriter& w, const InstallFailure& f);
void writeJson(JsonWriter& w, const ComponentStatus& c);
void writeJson(JsonWriter& w, const ToolStatus& t);
void writeJson(JsonWriter& w, const InstallTask& t);
void writeJson(JsonWriter& w, const UpdateCheckState& u);

}  // namespace qv::installer
