#include "runtime/state/status_rows.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>

#include "runtime/app/app.h"
#include "runtime/service/client_auth.h"
#include "runtime/state/state.h"

namespace qv::runtime {
namespace {

// Indexed by RowState; the order of the enumeration is the order here.
constexpr RowWording kRowWordings[] = {
    {.state = "checking", .badge = "正在检查"},
    {.state = "nocli", .badge = "还没安装", .button = "帮我装上", .action = "install-cli"},
    {.state = "none",
     .badge = "还没接",
     .button = "帮我接上 ",
     .namedButton = true,
     .action = "connect"},
    {.state = "ok", .badge = "能用了", .button = "恢复成原来的样子", .action = "restore"},
    {.state = "stopped",
     .badge = "已停用",
     .button = "重新接上 ",
     .namedButton = true,
     .action = "connect"},
    {.state = "expired", .badge = "暂时用不了", .button = "重新接上", .action = "connect"},
    {.state = "disabled",
     .badge = "不能用",
     .button = "现在用不了",
     .action = "noop",
     .note = "这个账户已停用，助手暂时用不了。"},
    {.state = "offline", .badge = "暂时用不了", .button = "一键修好", .action = "fix"},
    {.state = "conflict", .badge = "需要修复登录", .button = "一键修好", .action = "fix"},
    {.state = "expired", .badge = "需要重新接上", .button = "重新接上", .action = "connect"},
    {.state = "offline", .badge = "暂时连不上", .button = "一键修好", .action = "fix"},
};
static_assert(std::size(kRowWordings) == static_cast<std::size_t>(RowState::kCheckOffline) + 1,
              "every row condition has one wording");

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
    case BalanceOutcome::Offline:
      break;
  }
  return RowState::kOffline;
}

}  // namespace

const RowWording& rowWording(RowState s) { return kRowWordings[static_cast<std::size_t>(s)]; }

void applyRowWording(AgentStatus& row, RowState s) {
  const RowWording& w = rowWording(s);
  row.state = w.state;
  row.badge = w.badge;
  row.button = w.button;
  if (w.namedButton) row.button += row.name;
  row.action = w.action;
  row.note = w.note;
}

void applyRowBadge(AgentStatus& row, RowState s) {
  const RowWording& w = rowWording(s);
  row.state = w.state;
  row.badge = w.badge;
}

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
  if (http) refreshSiteStatus(*http, origin, supportContact);
  const BalanceWording wording = currentBalanceWording(supportContact);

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
      applyRowWording(row, RowState::kNoCLI);
    } else if (!row.configured) {
      applyRowWording(row, RowState::kNotConnected);
    } else {
      BalanceReading reading;
      if (http) reading = fetchBalanceAndTier(*http, origin, key, wording);
      applyRowWording(row, rowStateOfBalance(reading.outcome));
      if (reading.outcome == BalanceOutcome::Ok) {
        row.tier = reading.tier;
        row.tiers = reading.tiers;
      }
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
