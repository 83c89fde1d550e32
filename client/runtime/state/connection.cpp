#include "runtime/state/connection.h"

namespace qv::runtime {

Session Connection::session() {
  std::lock_guard lock(mu);
  return current;
}

void Connection::setSession(Session s) {
  std::lock_guard lock(mu);
  current = std::move(s);
}

DesktopConnectionCheck Connection::lastCheckOf(const std::string& agent) {
  std::lock_guard lock(mu);
  if (auto it = desktopChecks.find(agent); it != desktopChecks.end()) return it->second;
  return {};
}

void Connection::recordCheck(const std::string& agent, DesktopConnectionCheck check) {
  std::lock_guard lock(mu);
  desktopChecks[agent] = std::move(check);
}

}  // namespace qv::runtime
