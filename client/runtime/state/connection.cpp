/*
 * Holds the state of connecting to the service: the session, a held claim, the tickets seen, each
 * agent's last check, the failure counts and the client credential. Accessors work in one hold of
 * mu_ and hand out copies, so a caller never keeps a reference into guarded data. The credential
 * is loaded on first use and then answered from memory, while saving and clearing touch the stored
 * copy first and the cached one after.
 */
#include "runtime/state/connection.h"

#include <utility>

#include "base/strings.h"
#include "runtime/service/client_auth.h"

namespace qv::runtime {

Connection::Connection(std::string origin, const Machine& machine,
                       std::function<void(const std::string&)> knownSecret)
    : origin_(std::move(origin)), machine_(machine), knownSecret_(std::move(knownSecret)) {}

Session Connection::session() {
  std::lock_guard lock(mu_);
  return current_;
}

void Connection::setSession(Session s) {
  std::lock_guard lock(mu_);
  current_ = std::move(s);
}

bool Connection::claimed(const std::string& ticket) {
  std::lock_guard lock(mu_);
  // The secret is tested too, because a session can carry the ticket before it has a secret.
  return current_.ticket == ticket && !current_.secret.empty();
}

void Connection::holdClaim(HeldClaim claim) {
  std::lock_guard lock(mu_);
  held_ = std::move(claim);
}

std::optional<HeldClaim> Connection::takeHeldClaim() {
  std::lock_guard lock(mu_);
  // Reading and emptying happen in one hold, so two callers cannot both get the same claim.
  return std::exchange(held_, std::nullopt);
}

void Connection::dropHeldClaim() {
  std::lock_guard lock(mu_);
  held_.reset();
}

bool Connection::holdsClaimOf(const std::string& ticket) {
  std::lock_guard lock(mu_);
  return held_ && held_->ticket == ticket;
}

// The held claim, the seen tickets and the desktop checks stay.
void Connection::startOver() {
  std::lock_guard lock(mu_);
  retries_.clear();
  current_ = {};
}

bool Connection::markTicketSeen(const std::string& ticket) {
  std::lock_guard lock(mu_);
  // Insertion reports whether the ticket was new: the first call gives true, later ones false
  // until forgetTicket. Of two threads with the same ticket, one wins.
  return seenTickets_.insert(ticket).second;
}

void Connection::forgetTicket(const std::string& ticket) {
  std::lock_guard lock(mu_);
  seenTickets_.erase(ticket);
}

// An agent without a record gets a default check; hasCheck tells the two apart.
DesktopConnectionCheck Connection::lastCheckOf(core::Agent agent) {
  std::lock_guard lock(mu_);
  if (auto it = desktopChecks_.find(agent); it != desktopChecks_.end()) return it->second;
  return {};
}

bool Connection::hasCheck(core::Agent agent) {
  std::lock_guard lock(mu_);
  return desktopChecks_.contains(agent);
}

void Connection::recordCheck(core::Agent agent, DesktopConnectionCheck check) {
  std::lock_guard lock(mu_);
  desktopChecks_[agent] = std::move(check);
}

void Connection::forgetChecks() {
  std::lock_guard lock(mu_);
  current_ = Session{};
  desktopChecks_ = {};
}

LastCheck Connection::last() {
  std::lock_guard lock(mu_);
  return last_;
}

void Connection::recordSuccess() {
  // The failure counts are not reset here; startOver does that.
  std::lock_guard lock(mu_);
  last_.check = "能用了";
  last_.reason.clear();
}

int Connection::recordFailure(const std::string& kind, const std::string& words,
                              const std::string& code) {
  std::lock_guard lock(mu_);
  // Counts run per kind, a new one starting at 0: failures a, a, b return 1, 2, 1.
  const int count = ++retries_[kind];
  last_.check = words;
  last_.reason = code;
  return count;
}

std::string Connection::clientAuth() {
  std::lock_guard lock(mu_);
  // A flag rather than a test for empty, so that a missing credential is remembered too. Loading
  // under the lock makes simultaneous first callers load once; knownSecret_ also runs under it and
  // must not call back into this object.
  if (!clientAuthCached_) {
    clientAuth_ = loadClientAuth(machine_, origin_);
    clientAuthCached_ = true;
    // Install diagnostics never carry the credential, whatever a tool printed.
    knownSecret_(clientAuth_);
  }
  return clientAuth_;
}

bool Connection::hasClientAuth() { return !clientAuth().empty(); }

void Connection::saveClientAuth(const std::string& credential) {
  std::string trimmed(trimSpace(credential));
  if (trimmed.empty()) return;
  knownSecret_(trimmed);
  // When the write fails, the cache keeps its earlier value.
  if (!writeClientAuth(machine_, origin_, trimmed)) return;
  std::lock_guard lock(mu_);
  clientAuth_ = trimmed;
  clientAuthCached_ = true;
}

void Connection::clearClientAuth() {
  // The cached state is cleared either way; a file that stays is read as
  // invalid by the service on its next use.
  (void)removeClientAuth(machine_, origin_);
  std::lock_guard lock(mu_);
  clientAuth_.clear();
  // Counts as cached although empty, so clientAuth does not load the file again even if its
  // removal failed.
  clientAuthCached_ = true;
}

void Connection::setLastForTesting(LastCheck last) {
  std::lock_guard lock(mu_);
  last_ = std::move(last);
}

void Connection::forgetCachedClientAuthForTesting() {
  std::lock_guard lock(mu_);
  clientAuthCached_ = false;
}

}  // namespace qv::runtime
