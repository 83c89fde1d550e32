// Account: what the engine shows of the user's account at the relay service,
// under one lock: the status rows, the wallet (whose balance, label,
// workspace and today's usage), the usage history and the catalogs. Every
// guarded read is checked and applied here, so a late result never lands on
// another account's data.
//
// Lock order (App's contract): taken after Connection's step lock, before
// Connection's own lock; it is held only for short reads and writes of the
// fields, never across the network. The only other lock taken under it is
// Connection's, by the underLock functions of snapshot and clearWallet.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/service/desktop_data.h"
#include "runtime/state/request.h"
#include "runtime/state/state.h"

namespace qv::runtime {

// The account's fields. Account keeps one under its lock; a snapshot is a
// copy of it taken in one hold.
struct AccountSnapshot {
  std::vector<AgentStatus> statuses;
  std::shared_ptr<const Balance> balance;
  // The agent whose balance is shown; none when no agent's is.
  std::optional<core::Agent> walletAgent;
  // The wallet's identity (agent, workspace, team, label) when it was read.
  std::string walletKey;
  std::uint64_t walletEpoch = 0;
  std::string accountLabel;
  std::optional<WorkspaceInfo> workspace;
  std::optional<TodayUsageSummary> today;
  std::shared_ptr<const UsageSnapshot> usage;
  // The agents' model catalogs as stored (an entry may be empty).
  std::map<core::Agent, std::shared_ptr<const DesktopCatalogPayload>> catalogs;
  std::shared_ptr<const RemoteSkillsCatalog> skillCatalog;
  // The numbers of the last reserved reads: usage, each agent's catalog, the
  // skill catalog.
  std::uint64_t usageRequest = 0;
  std::map<core::Agent, std::uint64_t> catalogRequests;
  std::uint64_t skillCatalogRequest = 0;
};

// What a refresh of the status rows read of the wallet: the agent whose
// balance is shown (none for none) and that balance's reply.
struct WalletReading {
  std::optional<core::Agent> agent;
  std::optional<Balance> balance;
  std::optional<BalanceMeta> meta;
  // Set when no agent's balance was read because the service could not be
  // reached, and this agent, still configured with the same key, was the
  // wallet before: the account behind the key is unknown rather than
  // changed.
  std::optional<core::Agent> unreachable;
};

// What a command-line probe of an agent found, for the rows' quick refresh.
struct LocalProbe {
  bool installed = false;
  bool configured = false;
};

// The outcome of applying a catalog read: whether it was still current,
// whether it is the newest of its kind, and the catalog to keep (none after
// a failed fetch).
struct CatalogReadResult {
  bool current = false;
  bool latest = false;
  std::optional<DesktopCatalogPayload> chosen;
};

// The reservation of a skill catalog load: the wallet epoch and the load's
// number.
struct SkillCatalogRead {
  std::uint64_t epoch = 0;
  std::uint64_t request = 0;
};

class Account {
 public:
  // A copy of every field under one hold. underLock, when given, runs while
  // the lock is still held (for a value that must be read in the same hold);
  // it may take Connection's own lock and no other.
  AccountSnapshot snapshot(const std::function<void()>& underLock = {}) const;

  // Status rows.
  //
  // Appends rows (the provisional ones shown before the first refresh).
  void addRows(std::vector<AgentStatus> rows);
  // The quick refresh after an install: each probed agent's row takes its
  // installed and configured flags and the condition they decide
  // (localRowState); a connected row whose tool appeared reads as not
  // connected, and any other connected row keeps what the last refresh read.
  void applyLocalProbes(const std::map<core::Agent, LocalProbe>& probes);
  // The full refresh: the rows and the wallet replace what is shown. A
  // change of the wallet's agent or identity, or no wallet and no account
  // data at all, starts a new wallet epoch and drops the usage (and, without
  // a wallet agent, the model catalogs). A reading whose wallet agent could
  // not reach the service, when that agent is still the wallet, keeps the
  // wallet agent, its identity, the epoch, the usage and the catalogs as the
  // last ones read (the rows say they are not current); the balance and the
  // account's label, workspace and today's figures are not shown.
  void applyRefresh(std::vector<AgentStatus> rows, const WalletReading& wallet);

  // Guarded reads.
  //
  // Reserves a read. A usage read names the wallet's agent (agent is
  // ignored) and takes the next usage number; a catalog read takes the next
  // number of the agent's catalog counter.
  DesktopRead reserveRead(std::optional<core::Agent> agent, bool usage);
  // Whether the read's epoch is still the wallet's.
  bool currentEpoch(const DesktopRead& read) const;
  // Applies a result unless the read is stale (currentKey, the agent's key
  // now, is not the read's; the epoch moved; or, unless force, a newer read
  // of the same kind was reserved). apply runs under the lock with latest =
  // the read is the newest of its kind, and must not call into the account.
  bool applyRead(const DesktopRead& read, bool force, const std::string& currentKey,
                 const std::function<void(bool latest)>& apply);
  // applyRead for a usage load: a current read stores snapshot (none for an
  // empty history) unless the fetch failed.
  bool applyUsageRead(const DesktopRead& read, const std::string& currentKey,
                      std::optional<UsageSnapshot> snapshot, bool failed);
  // applyRead for a catalog load. A current read that did not fail chooses
  // the fetched catalog when it is the newest, and otherwise (forced, but
  // overtaken by a newer load) the stored one, so the newer load's content
  // is not replaced by an older answer; stores nothing.
  CatalogReadResult applyCatalogRead(const DesktopRead& read, bool force,
                                     const std::string& currentKey,
                                     const std::optional<DesktopCatalogPayload>& fetched,
                                     bool failed);

  // Catalogs.
  //
  // Whether a catalog of the agent is stored.
  bool hasCatalog(core::Agent agent) const;
  // Stores the agent's catalog, or drops it for none.
  void storeCatalog(core::Agent agent, std::optional<DesktopCatalogPayload> catalog);
  // Reserves a skill catalog load.
  SkillCatalogRead reserveSkillCatalogRead();
  // The current wallet epoch.
  std::uint64_t walletEpoch() const;
  // Drops the skill catalog while the load is still the current one.
  void dropSkillCatalog(const SkillCatalogRead& read);
  // Stores fetched (unless null, after a failed fetch) while the load is
  // still current; false when it is not.
  bool applySkillCatalogRead(const SkillCatalogRead& read,
                             std::shared_ptr<const RemoteSkillsCatalog> fetched);
  // The stored skill catalog; null when there is none.
  std::shared_ptr<const RemoteSkillsCatalog> skillCatalog() const;

  // A new wallet epoch; usage, the model catalogs and the skill catalog
  // dropped.
  void invalidate();
  // After a full restore: no wallet, no account data, a new epoch, usage
  // and catalogs dropped. underLock, when given, runs in the same hold (it
  // may take Connection's own lock and no other), so no state line shows the
  // old account beside what it clears.
  void clearWallet(const std::function<void()>& underLock = {});

  // Replaces every field by s's, for tests that start from a given account.
  void setForTesting(const AccountSnapshot& s);
  // Runs afterSnapshot after every snapshot, once the lock is released, for
  // tests that make a write land right after a read. Set before the account
  // is shared between threads.
  void setAfterSnapshotForTesting(std::function<void()> afterSnapshot);

 private:
  // Whether read is current for currentKey (see applyRead); sets latest.
  bool currentLocked(const DesktopRead& read, bool force, const std::string& currentKey,
                     bool& latest) const;

  mutable std::mutex mu_;
  // Every field under mu_, the catalogs and their read counters too: a
  // guarded read checks its counter and the wallet epoch in one hold.
  AccountSnapshot fields_;
  // Set by tests only, before any snapshot; read without the lock.
  std::function<void()> afterSnapshot_;
};

}  // namespace qv::runtime
