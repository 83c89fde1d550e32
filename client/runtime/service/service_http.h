// The HTTP client the engine's calls to the relay service go through.
#pragma once

#include "base/http.h"
#include "runtime/platform/env.h"

namespace qv::runtime {

// The platform table's HTTP client, or, when the table has none, a client
// that fails every call as unreachable.
HttpClient& serviceHttp(const Env& env);

}  // namespace qv::runtime
