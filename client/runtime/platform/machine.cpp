#include "runtime/platform/machine.h"

#include <mutex>
#include <utility>

namespace qv::runtime {
namespace {

std::mutex machineMu;
// Null until the engine's start (or a test) installs a value.
std::shared_ptr<const Machine> installed;

std::shared_ptr<const Machine> exchangeMachine(std::shared_ptr<const Machine> next) {
  std::lock_guard lock(machineMu);
  return std::exchange(installed, std::move(next));
}

}  // namespace

std::string Machine::toolFolder() const {
  if (home.empty()) return {};
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h + (h == "/" ? "" : "/") + ".quorvantix/tools";
}

void installMachine(Machine machine) {
  exchangeMachine(std::make_shared<const Machine>(std::move(machine)));
}

std::shared_ptr<const Machine> currentMachine() {
  {
    std::lock_guard lock(machineMu);
    if (installed) return installed;
  }
  return std::make_shared<const Machine>(readMachine());
}

ScopedMachine::ScopedMachine(Machine machine)
    : previous_(exchangeMachine(std::make_shared<const Machine>(std::move(machine)))) {}

ScopedMachine::~ScopedMachine() { exchangeMachine(std::move(previous_)); }

}  // namespace qv::runtime
