#include "runtime/state/status_rows.h"

#include <fmt/format.h>

#include "runtime/app/app.h"
#include "runtime/service/client_auth.h"
#include "runtime/state/state.h"

namespace qv::runtime {
namespace {

// Fills the row of an installed, configured agent from its balance outcome.
void fillFromBalance(AgentStatus& row, const BalanceReading& reading) {
  switch (reading.outcome) {
    case BalanceOutcome::Ok:
      row.state = "ok";
      row.badge = "能用了";
      row.button = "恢复成原来的样子";
      row.action = "restore";
      row.tier = reading.tier;
      row.tiers = reading.tiers;
      break;
    case BalanceOutcome::Stopped:
      row.state = "stopped";
      row.badge = "已停用";
      row.button = "重新接上 " + row.name;
      row.action = "connect";
      break;
    case BalanceOutcome::Expired:
      row.state = "expired";
      row.badge = "暂时用不了";
      row.button = "重新接上";
      row.action = "connect";
      break;
    case BalanceOutcome::Disabled:
      row.state = "disabled";
      row.badge = "不能用";
      row.button = "现在用不了";
      row.action = "noop";
      row.note = "这个账户已停用，助手暂时用不了。";
      break;
    case BalanceOutcome::Offline:
      row.state = "offline";
      row.badge = "暂时用不了";
      row.button = "一键修好";
      row.action = "fix";
      break;
  }
}

}  // namespace

std::string walletIdentityKey(const std::string& agent, const std::optional<BalanceMeta>& meta) {
  if (agent.empty() && !meta) return "";
  std::string kind;
  std::int64_t team = 0;
  std::string label;
  if (meta) {
    label = meta->accountLabel;
    if (meta->workspace) {
      kind = meta->workspace->kind;
      team = meta->workspace->teamId;
    }
  }
  return fmt::format("{}|{}|{}|{}", agent, kind, team, label);
}

void App::refreshStatus() {
  HttpClient* http = env.HTTP.get();
  if (http) refreshSiteStatus(*http, origin);
  const BalanceWording wording = currentBalanceWording();

  std::vector<AgentStatus> rows;
  bool anyConfigured = false;
  std::string wallet;
  std::optional<Balance> walletBalance;
  std::optional<BalanceMeta> walletMeta;

  for (std::string_view a : kAgents) {
    AgentStatus row;
    row.agent = std::string(a);
    row.name = agentName(a);
    std::string key;
    if (env.Configured) {
      auto [k, found] = env.Configured(row.agent, origin);
      key = k;
      row.configured = found;
    }
    anyConfigured = anyConfigured || row.configured;
    row.installed = env.FindCLI && env.FindCLI(row.agent);
    row.running = env.Running && env.Running(row.agent);
    if (!row.installed) {
      row.state = "nocli";
      row.badge = "还没安装";
      row.button = "帮我装上";
      row.action = "install-cli";
    } else if (!row.configured) {
      row.state = "none";
      row.badge = "还没接";
      row.button = "帮我接上 " + row.name;
      row.action = "connect";
    } else {
      BalanceReading reading;
      if (http) reading = fetchBalanceAndTier(*http, origin, key, wording);
      fillFromBalance(row, reading);
      if (reading.outcome == BalanceOutcome::Ok && wallet.empty()) {
        wallet = row.agent;
        walletBalance = reading.balance;
        walletMeta = reading.meta;
      }
    }
    applyDesktopCheck(row, key);
    rows.push_back(std::move(row));
  }

  // With no agent connected at all, the account behind the stored client
  // credential can still be shown.
  if (wallet.empty() && !anyConfigured && http) {
    std::string credential;
    credential = clientAuth();
    if (!credential.empty()) {
      BalanceReading reading = fetchBalanceAndTier(*http, origin, credential, wording);
      if (reading.outcome == BalanceOutcome::Ok) {
        walletBalance = reading.balance;
        walletMeta = reading.meta;
      }
    }
  }

  const std::string newKey = walletIdentityKey(wallet, walletMeta);
  std::lock_guard lock(account.mu);
  account.statuses = std::move(rows);
  const std::string previousAgent = account.walletAgent;
  const std::string previousKey = account.walletKey;
  account.walletAgent = wallet;
  account.balance = walletBalance ? std::make_shared<const Balance>(*walletBalance) : nullptr;
  account.walletKey = newKey;
  if (walletMeta) {
    account.accountLabel = walletMeta->accountLabel;
    account.workspace = walletMeta->workspace;
    account.today = walletMeta->today;
  } else {
    account.accountLabel.clear();
    account.workspace.reset();
    account.today.reset();
  }
  const bool changed = wallet != previousAgent || (!previousKey.empty() && previousKey != newKey) ||
                       (wallet.empty() && !walletMeta);
  if (changed) {
    ++account.walletEpoch;
    account.usage.reset();
    if (wallet.empty()) account.catalogs.byAgent.clear();
  }
}

}  // namespace qv::runtime
