// The screen description (View), the per-agent status rows, the fixed view
// templates and the state object (DesktopState) the engine publishes on every
// state line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/agent.h"
#include "extensions/records.h"
#include "installer/records.h"
#include "runtime/service/desktop_data.h"

namespace qv::runtime {

// The installer's and the extensions' records, under the names the state
// object publishes them by.
using extensions::MCPServer;
using extensions::Prompt;
using extensions::RemoteSkillCategory;
using extensions::RemoteSkillEntitlement;
using extensions::RemoteSkillItem;
using extensions::RemoteSkillsCatalog;
using extensions::Skill;
using extensions::writeJson;
using installer::ComponentStatus;
using installer::InstallFailure;
using installer::InstallTask;
using installer::ToolStatus;
using installer::UpdateCheckState;
using installer::writeJson;

// The engine's description of the current screen. Every key but screen is
// left out of the JSON when empty or false; data is written in key order.
struct View {
  std::string screen;
  std::string agent;
  std::string name;
  std::string line;
  std::string extra;
  std::string button;
  std::string action;
  std::string second;
  std::string secondAction;
  std::string note;
  bool busy = false;
  bool cancellable = false;
  std::string notice;
  std::map<std::string, std::string> data;

  bool operator==(const View&) const = default;
};

// One status row of an agent on the home screen.
struct AgentStatus {
  bool installed = false;
  bool configured = false;
  bool running = false;
  std::string agent;
  std::string name;
  std::string badge;
  std::string state;  // checking, nocli, none, ok, stopped, expired, disabled, offline, conflict
  std::string button;
  std::string action;
  std::string note;               // left out when empty
  std::string tier;               // left out when empty
  std::vector<TierOption> tiers;  // left out when empty
};

// Fixed views that callers copy and complete (agent, name, line).
namespace views {
View home();
View installed();
View closeFirst();
View working();
View checkPassed();
View logoutConfirm();
View restoreConfirm();
View restored();
View error();
View installFailed();
View success();
View support();
}  // namespace views

// The home screen for the agent (none: no agent named), with a notice above
// it.
View homeNotice(std::optional<core::Agent> agent, std::string notice);

// The working screen for the agent, its line saying what is under way.
View workingView(core::Agent agent, std::string line);

// The state object, in key order. Shared records are never changed after
// they are stored, so the object may point at them.
struct DesktopState {
  View view;
  std::vector<AgentStatus> statuses;  // null when empty
  std::shared_ptr<const Balance> balance;
  std::string accountLabel;
  std::optional<WorkspaceInfo> workspace;
  std::string workDir;
  std::vector<std::string> recentDirs;
  std::optional<TodayUsageSummary> today;
  std::shared_ptr<const UsageSnapshot> usage;
  std::uint64_t walletEpoch = 0;
  std::map<std::string, std::shared_ptr<const DesktopCatalogPayload>> catalogs;
  std::string version;
  std::string os;
  bool authorized = false;
  bool support = false;
  std::string qq;
  std::string email;
  std::string report;
  std::vector<ToolStatus> tools;
  std::vector<InstallTask> installTasks;
  UpdateCheckState toolUpdates;
  std::map<std::string, std::vector<Prompt>> prompts;
  std::map<std::string, std::vector<MCPServer>> mcp;
  std::map<std::string, std::vector<Skill>> skills;
  std::shared_ptr<const RemoteSkillsCatalog> skillCatalog;
};

void writeJson(JsonWriter& w, const View& v);
void writeJson(JsonWriter& w, const AgentStatus& s);

// The texts of the state object's biggest parts, kept from one state line to
// the next. A record the object holds by shared pointer (balance, usage
// history, model catalogs) is never changed once stored, so while the same
// record is held its text stays the same and is written once rather than on
// every line (five times a second, and once per reply); the support report
// is escaped again only when it differs from the last one. Whoever writes
// state lines over and over owns one (the protocol server). Safe to use from
// several threads at once.
class StateTexts {
 public:
  StateTexts();
  ~StateTexts();
  StateTexts(const StateTexts&) = delete;
  StateTexts& operator=(const StateTexts&) = delete;

 private:
  friend void writeJson(JsonWriter& w, const DesktopState& s, StateTexts& texts);
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

// The state object, its biggest parts taken from texts where they are kept.
void writeJson(JsonWriter& w, const DesktopState& s, StateTexts& texts);
// The state object with every part written afresh: the same bytes.
void writeJson(JsonWriter& w, const DesktopState& s);

}  // namespace qv::runtime
