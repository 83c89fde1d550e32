/*
 * Keeps what is shown of the account and decides which late results may still change it. A read
 * first reserves: under mu_ it takes the wallet epoch and the next number of its counter. When the
 * answer arrives, the apply call compares both with the fields as they are by then, so a result
 * from an earlier wallet, or one overtaken by a newer request and not forced, is turned away. A
 * change of wallet raises the epoch, which makes the guarded reads in flight stale at once. Larger
 * values sit behind shared pointers to const data that are replaced rather than edited, so a
 * snapshot keeps what it copied.
 */
#include "runtime/state/account.h"

#include <algorithm>

#include "runtime/state/status_rows.h"

namespace qv::runtime {

AccountSnapshot Account::snapshot(const std::function<void()>& underLock) const {
  AccountSnapshot s;
  {
    std::lock_guard lock(mu_);
    s = fields_;
    // Runs after the copy but before the unlock, so what it reads belongs to the same moment as s.
    // mu_ is not recursive, so it must not call back into the account.
    if (underLock) underLock();
  }
  if (afterSnapshot_) afterSnapshot_();
  return s;
}

void Account::addRows(std::vector<AgentStatus> rows) {
  std::lock_guard lock(mu_);
  // Nothing is matched against the rows already there: adding an agent twice leaves two rows until
  // applyRefresh replaces the list.
  for (auto& row : rows) fields_.statuses.push_back(std::move(row));
}

void Account::applyLocalProbes(const std::map<core::Agent, LocalProbe>& probes) {
  std::lock_guard lock(mu_);
  for (auto& row : fields_.statuses) {
    // A row names its agent by the agent's word, as the state line does.
    auto it = std::find_if(probes.begin(), probes.end(), [&](const auto& probe) {
      return core::agentId(probe.first) == row.agent;
    });
    // An agent that was not probed keeps its row as it is, and a probe without a row adds none.
    if (it == probes.end()) continue;
    // Must be worked out before the row is reworded below, while row.state still holds the earlier
    // wording.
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
  fields_.statuses = std::move(rows);
  // The first test is needed because two empty optionals compare equal: without it, having no
  // wallet before and no unreachable agent now would also match.
  if (wallet.unreachable && !wallet.agent && fields_.walletAgent == wallet.unreachable) {
    // The same key could not reach the service: nothing says the account
    // changed, so what was read of it stays, and nothing current is claimed.
    fields_.balance.reset();
    fields_.accountLabel.clear();
    fields_.workspace.reset();
    fields_.today.reset();
    // Leaves before the change test below, where an empty wallet.agent would differ from the agent
    // still shown and so start a new epoch.
    return;
  }
  // The old agent and key are copied out because the fields are overwritten before the comparison.
  const std::optional<core::Agent> previousAgent = fields_.walletAgent;
  const std::string previousKey = fields_.walletKey;
  fields_.walletAgent = wallet.agent;
  fields_.balance = wallet.balance ? std::make_shared<const Balance>(*wallet.balance) : nullptr;
  fields_.walletKey = newKey;
  if (wallet.meta) {
    fields_.accountLabel = wallet.meta->accountLabel;
    fields_.workspace = wallet.meta->workspace;
    fields_.today = wallet.meta->today;
  } else {
    fields_.accountLabel.clear();
    fields_.workspace.reset();
    fields_.today.reset();
  }
  // With the same agent, an empty previous key followed by "k1" is no change, since the identity
  // is only now known; "k1" followed by "k2" is one. With no agent and no meta the last clause
  // holds on every refresh, so the epoch rises each time.
  const bool changed = wallet.agent != previousAgent ||
                       (!previousKey.empty() && previousKey != newKey) ||
                       (!wallet.agent && !wallet.meta);
  if (changed) {
    ++fields_.walletEpoch;
    fields_.usage.reset();
    // While some agent holds the wallet the catalogs may stay, as they are stored per agent;
    // catalog reads in flight are still refused by the new epoch.
    if (!wallet.agent) fields_.catalogs.clear();
  }
}

// The read's secret is not filled in here, yet currentLocked compares it with the key in use, so
// the caller has to set it before applying.
DesktopRead Account::reserveRead(std::optional<core::Agent> agent, bool usageRead) {
  std::lock_guard lock(mu_);
  DesktopRead read;
  read.epoch = fields_.walletEpoch;
  read.usage = usageRead;
  if (usageRead) {
    read.agent = fields_.walletAgent;
    read.sequence = ++fields_.usageRequest;
  } else if (agent) {
    read.agent = agent;
    // The subscript creates a missing counter at 0, so an agent's first read gets number 1.
    read.sequence = ++fields_.catalogRequests[*agent];
  }
  return read;
}

// The answer may be outdated once the lock is released, so it can save work but does not replace
// the check made while applying.
bool Account::currentEpoch(const DesktopRead& read) const {
  std::lock_guard lock(mu_);
  return read.epoch == fields_.walletEpoch;
}

// The caller must hold mu_, so that the check and the write that follows are one step. Say reads 3
// and 4 were reserved and 3 arrives: without force it is refused, with force it passes with latest
// false. latest is left untouched on refusal, so callers start it at false.
bool Account::currentLocked(const DesktopRead& read, bool force, const std::string& currentKey,
                            bool& latest) const {
  std::uint64_t currentSequence = 0;
  if (read.usage) {
    currentSequence = fields_.usageRequest;
  } else if (read.agent) {
    if (auto it = fields_.catalogRequests.find(*read.agent); it != fields_.catalogRequests.end())
      currentSequence = it->second;
  }
  // force does not get past this line: another key or epoch means another account.
  if (read.secret != currentKey || read.epoch != fields_.walletEpoch) return false;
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
  // A failed fetch keeps the usage already shown and still returns true, as the read itself was
  // current.
  if (!failed)
    fields_.usage =
        snapshot ? std::make_shared<const UsageSnapshot>(std::move(*snapshot)) : nullptr;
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
  // Suppose forced read 3 arrives after 4 was reserved. If a catalog is already stored, that one
  // is chosen; if none is, the answer of 3 is better than nothing.
  auto it = read.agent ? fields_.catalogs.find(*read.agent) : fields_.catalogs.end();
  if (it != fields_.catalogs.end() && it->second)
    result.chosen = *it->second;
  else
    result.chosen = fetched;
  return result;
}

bool Account::hasCatalog(core::Agent agent) const {
  std::lock_guard lock(mu_);
  return fields_.catalogs.contains(agent);
}

// No epoch or number is checked here, so a fetched catalog should pass applyCatalogRead first.
void Account::storeCatalog(core::Agent agent, std::optional<DesktopCatalogPayload> catalog) {
  std::lock_guard lock(mu_);
  if (catalog)
    fields_.catalogs[agent] = std::make_shared<const DesktopCatalogPayload>(std::move(*catalog));
  else
    fields_.catalogs.erase(agent);
}

SkillCatalogRead Account::reserveSkillCatalogRead() {
  std::lock_guard lock(mu_);
  return SkillCatalogRead{fields_.walletEpoch, ++fields_.skillCatalogRequest};
}

std::uint64_t Account::walletEpoch() const {
  std::lock_guard lock(mu_);
  return fields_.walletEpoch;
}

void Account::dropSkillCatalog(const SkillCatalogRead& read) {
  std::lock_guard lock(mu_);
  // Without this test an overtaken load could wipe the catalog that a newer one has stored.
  if (fields_.walletEpoch == read.epoch && fields_.skillCatalogRequest == read.request)
    fields_.skillCatalog.reset();
}

bool Account::applySkillCatalogRead(const SkillCatalogRead& read,
                                    std::shared_ptr<const RemoteSkillsCatalog> fetched) {
  std::lock_guard lock(mu_);
  if (fields_.walletEpoch != read.epoch || fields_.skillCatalogRequest != read.request)
    return false;
  if (fetched) fields_.skillCatalog = std::move(fetched);
  return true;
}

std::shared_ptr<const RemoteSkillsCatalog> Account::skillCatalog() const {
  std::lock_guard lock(mu_);
  return fields_.skillCatalog;
}

// The wallet's agent and key stay, so a later refresh that reads the same ones sees no change and
// does not raise the epoch again.
void Account::invalidate() {
  std::lock_guard lock(mu_);
  ++fields_.walletEpoch;
  fields_.usage.reset();
  fields_.catalogs.clear();
  fields_.skillCatalog.reset();
}

void Account::clearWallet(const std::function<void()>& underLock) {
  std::lock_guard lock(mu_);
  if (underLock) underLock();
  fields_.balance.reset();
  fields_.walletAgent.reset();
  fields_.walletKey.clear();
  // The epoch and the request counters go on counting rather than return to 0; otherwise a read
  // reserved earlier could match again.
  ++fields_.walletEpoch;
  fields_.accountLabel.clear();
  fields_.workspace.reset();
  fields_.today.reset();
  fields_.usage.reset();
  fields_.catalogs.clear();
  fields_.skillCatalog.reset();
}

void Account::setForTesting(const AccountSnapshot& s) {
  std::lock_guard lock(mu_);
  fields_ = s;
}

void Account::setAfterSnapshotForTesting(std::function<void()> afterSnapshot) {
  afterSnapshot_ = std::move(afterSnapshot);
}

}  // namespace qv::runtime
