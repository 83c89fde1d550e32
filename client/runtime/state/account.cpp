#include "runtime/state/account.h"

namespace qv::runtime {

void Account::setView(const View& v) {
  std::lock_guard lock(mu);
  view = v;
}

View Account::getView() {
  std::lock_guard lock(mu);
  return view;
}

DesktopRead Account::reserveRead(const std::string& agent, bool usageRead) {
  std::lock_guard lock(mu);
  DesktopRead read;
  read.epoch = walletEpoch;
  read.usage = usageRead;
  if (usageRead) {
    read.agent = walletAgent;
    read.sequence = ++usageRequest;
  } else {
    read.agent = agent;
    read.sequence = ++catalogs.requests[agent];
  }
  return read;
}

bool Account::currentEpoch(const DesktopRead& read) {
  std::lock_guard lock(mu);
  return read.epoch == walletEpoch;
}

bool Account::applyRead(const DesktopRead& read, bool force, const std::string& currentKey,
                        const std::function<void(bool latest)>& apply) {
  std::lock_guard lock(mu);
  std::uint64_t currentSequence = 0;
  if (read.usage) {
    currentSequence = usageRequest;
  } else if (auto it = catalogs.requests.find(read.agent); it != catalogs.requests.end()) {
    currentSequence = it->second;
  }
  if (read.secret != currentKey || read.epoch != walletEpoch) return false;
  if (!force && read.sequence != currentSequence) return false;
  apply(read.sequence == currentSequence);
  return true;
}

void Account::invalidate() {
  std::lock_guard lock(mu);
  ++walletEpoch;
  usage.reset();
  catalogs.byAgent.clear();
  catalogs.skillCatalog.reset();
}

}  // namespace qv::runtime
