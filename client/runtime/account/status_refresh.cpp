/*
 * Builds one status row per agent and the wallet, then hands them to the account in a single call.
 * Local facts come first; the service is asked for a balance only when they don't settle the row,
 * and the last connection check can then override a row that came out ok. The wallet comes from
 * the first agent whose balance was read, and that agent and its key are remembered between
 * refreshes to tell an outage from a changed connection. A quicker path updates only the installed
 * and configured facts.
 */
#include "runtime/account/status_refresh.h"

#include <map>
#include <optional>
#include <vector>

#include "runtime/service/desktop_data.h"
#include "runtime/service/service_errors.h"
#include "runtime/state/status_rows.h"

namespace qv::runtime {
namespace {

// The row condition of an installed, configured agent from its balance
// outcome.
RowState rowStateOfBalance(BalanceOutcome outcome) {
  switch (outcome) {
    case BalanceOutcome::Ok:
      return RowState::kOk;
    case BalanceOutcome::Stopped:
      return RowState::kStopped;
    case BalanceOutcome::Expired:
      return RowState::kExpired;
    case BalanceOutcome::Disabled:
      return RowState::kDisabled;
    // Leaves the switch for the shared return below, so an outcome outside the listed ones also
    // shows as offline.
    case BalanceOutcome::Offline:
      break;
  }
  return RowState::kOffline;
}

}  // namespace

StatusRefresh::StatusRefresh(const FlowContext& context, SupportContact& support, Account& account,
                             Connection& connection)
    : env_(context.env),
      origin_(context.origin()),
      support_(support),
      account_(account),
      connection_(connection) {}

void StatusRefresh::refreshStatus() {
  HttpClient* http = env_.HTTP.get();
  if (http) refreshSiteStatus(*http, origin_, support_);
  // Taken after the site status refresh, because the wording is built from the support contact
  // which that refresh may update.
  const BalanceWording wording = currentBalanceWording(support_);

  std::vector<AgentStatus> rows;
  bool anyConfigured = false;
  WalletReading wallet;
  std::string walletSecret;
  // Whether the last wallet agent kept its key and its balance read found
  // the service out of reach.
  bool heldUnreachable = false;

  for (core::Agent agent : core::kAllAgents) {
    AgentStatus row;
    row.agent = core::agentId(agent);
    row.name = core::agentName(agent);
    auto [key, found] = env_.Configured(agent, origin_);
    row.configured = found;
    anyConfigured = anyConfigured || row.configured;
    row.installed = env_.FindCLI(agent);
    row.running = env_.Running(agent);
    // A value here means the installed and configured flags alone decide the row, so no balance is
    // requested for it.
    if (std::optional<RowState> local = localRowState(row.installed, row.configured)) {
      applyRowWording(row, *local);
    } else {
      BalanceReading reading;
      if (http) reading = fetchBalanceAndTier(*http, origin_, key, wording);
      applyRowWording(row, rowStateOfBalance(reading.outcome));
      if (reading.outcome == BalanceOutcome::Ok) {
        row.tier = reading.tier;
        row.tiers = reading.tiers;
      }
      // Only the first successful agent in kAllAgents order fills the wallet; later ones still get
      // their own tiers.
      if (reading.outcome == BalanceOutcome::Ok && !wallet.agent) {
        wallet.agent = agent;
        wallet.balance = reading.balance;
        wallet.meta = reading.meta;
        walletSecret = key;
      }
      // The key must match too. If the last balance was read with key A and the agent now has key
      // B, an offline answer says nothing about the old wallet, and it is forgotten below.
      if (reading.outcome == BalanceOutcome::Offline && walletAgent_ == agent &&
          !walletSecret_.empty() && walletSecret_ == key)
        heldUnreachable = true;
    }
    // Has to follow the balance wording, since it acts only on a row whose state is already ok.
    applyDesktopCheck(agent, row, key);
    rows.push_back(std::move(row));
  }

  // With no agent connected at all, the account behind the stored client
  // credential can still be shown.
  if (!wallet.agent && !anyConfigured && http) {
    std::string credential = connection_.clientAuth();
    if (!credential.empty()) {
      BalanceReading reading = fetchBalanceAndTier(*http, origin_, credential, wording);
      if (reading.outcome == BalanceOutcome::Ok) {
        // wallet.agent stays unset, so this balance is shown without being remembered as an
        // agent's wallet.
        wallet.balance = reading.balance;
        wallet.meta = reading.meta;
      }
    }
  }

  if (wallet.agent) {
    // A fresh balance wins even if another agent was found unreachable. In the unreachable case
    // the remembered agent and key are left alone, so repeated outages keep matching; otherwise
    // both are cleared together.
    walletAgent_ = wallet.agent;
    walletSecret_ = walletSecret;
  } else if (heldUnreachable) {
    wallet.unreachable = walletAgent_;
  } else {
    walletAgent_.reset();
    walletSecret_.clear();
  }
  account_.applyRefresh(std::move(rows), wallet);
}

void StatusRefresh::desktopRefresh() {
  // The tools are inspected before the rows are built, so the rows are not based on the earlier
  // inspection.
  env_.InspectTools();
  refreshStatus();
}

void StatusRefresh::applyDesktopCheck(core::Agent agent, AgentStatus& row, const std::string& key) {
  if (row.state != "ok") return;
  DesktopConnectionCheck check = connection_.lastCheckOf(agent);
  // An official login takes precedence: the row becomes a conflict whatever the last check said.
  if (env_.OfficialLogin(agent)) {
    applyRowWording(row, RowState::kConflict);
    return;
  }
  // A check made with a different key is ignored, as it says nothing about the present connection.
  // For a matching key, errExpired gives the expired wording and every other error the offline
  // one.
  if (check.secret == key && check.err)
    applyRowWording(row,
                    check.err->is(errExpired) ? RowState::kCheckExpired : RowState::kCheckOffline);
}

// The remembered wallet agent and key are untouched here, so the next full refresh can still
// compare against them.
void StatusRefresh::desktopLocalRefresh() {
  std::map<core::Agent, LocalProbe> probes;
  for (core::Agent agent : core::kAllAgents) {
    LocalProbe p;
    p.installed = env_.FindCLI(agent);
    p.configured = env_.Configured(agent, origin_).second;
    probes[agent] = p;
  }
  account_.applyLocalProbes(probes);
}

}  // namespace qv::runtime
