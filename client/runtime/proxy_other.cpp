#include "base/http.h"
#include "runtime/platform.h"

namespace qv::runtime {

// The environment's rule is the whole story here: no system proxy settings
// are consulted beyond the standard variables.
Result<std::optional<std::string>> systemAwareProxy(std::string_view url) { return systemProxyFor(url); }

}  // namespace qv::runtime
