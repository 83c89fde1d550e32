#include "runtime/state/account.h"

#include <algorithm>

#include "runtime/state/status_rows.h"

namespace qv::runtime {

AccountSnapshot Account::snapshot(const std::function<void()>& underLock) const {
  AccountSnapshot s;
  {
    std::lock_guard lock(mu_);
    s.statuses = statuses_;
    s.balance = balance_;
    s.walletAgent = walletAgent_;
    s.walletKey = walletKey_;
    s.walletEpoch = walletEpoch_;
    s.accountLabel = accountLabel_;
    s.workspace = workspace_;
    s.today = today_;
    s.usage = usage_;
    s.catalogs = catalogs_;
    s.skillCatalog = skillCatalog_;
    s.usageRequest = usageRequest_;
    s.catalogRequests = catalogRequests_;
    s.skillCatalogRequest = skillCatalogRequest_;
    if (underLock) underLock();
  }
  if (afterSnapshot_) afterSnapshot_();
  return s;
}

void Account::addRows(std::vector<AgentStatus> rows) {
  std::lock_guard lock(mu_);
  for (auto& row : rows) statuses_.push_back(std::move(row));
}

void Account::applyLocalProbes(const std::map<core::Agent, LocalProbe>& probes) {
  std::lock_guard lock(mu_);
  for (auto& row : statuses_) {
    // A row names its agent by the agent's word, as the state line does.
    auto it = std::find_if(probes.begin(), probes.end(), [&](const auto& probe) {
      return core::agentId(probe.first) == row.agent;
    });
    if (it == probes.end()) continue;
    const bool appeared = it->second.installed && row.state == rowWording(RowState::kNoCLI).state;
    row.installed = it->second.installed;
    row.configured = it->second.configured;
    // Nothing is asked of the service here: a connected agent keeps what
    // the last refresh read of it, and one whose tool has just appeared has
    // not been checked yet, so it reads as not connected until the next.
    if (std::optional<RowState> local = localRowState(row.installed, row.configured))
      applyRowWording(row, *local);
    else if (appeared)
      applyRowWording(row, RowState::kNotConnected);
  }
}

void Account::applyRefresh(std::vector<AgentStatus> rows, const WalletReading& wallet) {
  const std::string newKey = walletIdentityKey(wallet.agent, wallet.meta);
  std::lock_guard lock(mu_);
  statuses_ = std::move(rows);
  if (wallet.unreachable && !wallet.agent && walletAgent_ == wallet.unreachable) {
    // The same key could not reach the service: nothing says the account
    // changed, so what was read of it stays, and nothing current is claimed.
    balance_.reset();
    accountLabel_.clear();
    workspace_.reset();
    today_.reset();
    return;
  }
  const std::optional<core::Agent> previousAgent = walletAgent_;
  const std::string previousKey = walletKey_;
  walletAgent_ = wallet.agent;
  balance_ = wallet.balance ? std::make_shared<const Balance>(*wallet.balance) : nullptr;
  walletKey_ = newKey;
  if (wallet.meta) {
    accountLabel_ = wallet.meta->accountLabel;
    workspace_ = wallet.meta->workspace;
    today_ = wallet.meta->today;
  } else {
    accountLabel_.clear();
    workspace_.reset();
    today_.reset();
  }
  const bool changed = wallet.agent != previousAgent ||
                       (!previousKey.empty() && previousKey != newKey) ||
                       (!wallet.agent && !wallet.meta);
  if (changed) {
    ++walletEpoch_;
    usage_.reset();
    if (!wallet.agent) catalogs_.clear();
  }
}

DesktopRead Account::reserveRead(std::optional<core::Agent> agent, bool usageRead) {
  std::lock_guard lock(mu_);
  DesktopRead read;
  read.epoch = walletEpoch_;
  read.usage = usageRead;
  if (usageRead) {
    read.agent = walletAgent_;
    read.sequence = ++usageRequest_;
  } else if (agent) {
    read.agent = agent;
    read.sequence = ++catalogRequests_[*agent];
  }
  return read;
}

bool Account::currentEpoch(const DesktopRead& read) const {
  std::lock_guard lock(mu_);
  return read.epoch == walletEpoch_;
}

bool Account::currentLocked(const DesktopRead& read, bool force, const std::string& currentKey,
                            bool& latest) const {
  std::uint64_t currentSequence = 0;
  if (read.usage) {
    currentSequence = usageRequest_;
  } else if (read.agent) {
    if (auto it = catalogRequests_.find(*read.agent); it != catalogRequests_.end())
      currentSequence = it->second;
  }
  if (read.secret != currentKey || read.epoch != walletEpoch_) return false;
  if (!force && read.sequence != currentSequence) return false;
  latest = read.sequence == currentSequence;
  return true;
}

bool Account::applyRead(const DesktopRead& read, bool force, const std::string& currentKey,
                        const std::function<void(bool latest)>& apply) {
  std::lock_guard lock(mu_);
  bool latest = false;
  if (!currentLocked(read, force, currentKey, latest)) return false;
  apply(latest);
  return true;
}

bool Account::applyUsageRead(const DesktopRead& read, const std::string& currentKey,
                             std::optional<UsageSnapshot> snapshot, bool failed) {
  std::lock_guard lock(mu_);
  bool latest = false;
  if (!currentLocked(read, false, currentKey, latest)) return false;
  if (!failed)
    usage_ = snapshot ? std::make_shared<const UsageSnapshot>(std::move(*snapshot)) : nullptr;
  return true;
}

CatalogReadResult Account::applyCatalogRead(const DesktopRead& read, bool force,
                                            const std::string& currentKey,
                                            const std::optional<DesktopCatalogPayload>& fetched,
                                            bool failed) {
  std::lock_guard lock(mu_);
  CatalogReadResult result;
  result.current = currentLocked(read, force, currentKey, result.latest);
  if (!result.current || failed) return result;
  if (result.latest) {
    result.chosen = fetched;
    return result;
  }
  auto it = read.agent ? catalogs_.find(*read.agent) : catalogs_.end();
  if (it != catalogs_.end() && it->second)
    result.chosen = *it->second;
  else
    result.chosen = fetched;
  return result;
}

bool Account::hasCatalog(core::Agent agent) const {
  std::lock_guard lock(mu_);
  return catalogs_.contains(agent);
}

void Account::storeCatalog(core::Agent agent, std::optional<DesktopCatalogPayload> catalog) {
  std::lock_guard lock(mu_);
  if (catalog)
    catalogs_[agent] = std::make_shared<const DesktopCatalogPayload>(std::move(*catalog));
  else
    catalogs_.erase(agent);
}

SkillCatalogRead Account::reserveSkillCatalogRead() {
  std::lock_guard lock(mu_);
  return SkillCatalogRead{walletEpoch_, ++skillCatalogRequest_};
}

std::uint64_t Account::walletEpoch() const {
  std::lock_guard lock(mu_);
  return walletEpoch_;
}

void Account::dropSkillCatalog(const SkillCatalogRead& read) {
  std::lock_guard lock(mu_);
  if (walletEpoch_ == read.epoch && skillCatalogRequest_ == read.request) skillCatalog_.reset();
}

bool Account::applySkillCatalogRead(const SkillCatalogRead& read,
                                    std::shared_ptr<const RemoteSkillsCatalog> fetched) {
  std::lock_guard lock(mu_);
  if (walletEpoch_ != read.epoch || skillCatalogRequest_ != read.request) return false;
  if (fetched) skillCatalog_ = std::move(fetched);
  return true;
}

std::shared_ptr<const RemoteSkillsCatalog> Account::skillCatalog() const {
  std::lock_guard lock(mu_);
  return skillCatalog_;
}

void Account::invalidate() {
  std::lock_guard lock(mu_);
  ++walletEpoch_;
  usage_.reset();
  catalogs_.clear();
  skillCatalog_.reset();
}

void Account::clearWallet(const std::function<void()>& underLock) {
  std::lock_guard lock(mu_);
  if (underLock) underLock();
  balance_.reset();
  walletAgent_.reset();
  walletKey_.clear();
  ++walletEpoch_;
  accountLabel_.clear();
  workspace_.reset();
  today_.reset();
  usage_.reset();
  catalogs_.clear();
  skillCatalog_.reset();
}

void Account::setForTesting(const AccountSnapshot& s) {
  std::lock_guard lock(mu_);
  statuses_ = s.statuses;
  balance_ = s.balance;
  walletAgent_ = s.walletAgent;
  walletKey_ = s.walletKey;
  walletEpoch_ = s.walletEpoch;
  accountLabel_ = s.accountLabel;
  workspace_ = s.workspace;
  today_ = s.today;
  usage_ = s.usage;
  catalogs_ = s.catalogs;
  skillCatalog_ = s.skillCatalog;
  usageRequest_ = s.usageRequest;
  catalogRequests_ = s.catalogRequests;
  skillCatalogRequest_ = s.skillCatalogRequest;
}

void Account::setAfterSnapshotForTesting(std::function<void()> afterSnapshot) {
  afterSnapshot_ = std::move(afterSnapshot);
}

}  // namespace qv::runtime
