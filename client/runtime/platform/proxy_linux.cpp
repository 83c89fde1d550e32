#include "base/http.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {

// On Linux the environment's rule is the whole story: no system proxy settings
// are consulted beyond the standard variables, read with the machine's facts.
Result<std::optional<std::string>> Platform::systemAwareProxy(std::string_view url) const {
  return proxyFor(machine_->proxy, url);
}

}  // namespace qv::runtime
