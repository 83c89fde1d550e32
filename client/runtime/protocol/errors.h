// The engine's name for the "not part of this build yet" failure kind; the
// sentinel itself lives in base so that every layer can refuse with it.
#pragma once

#include "base/result.h"

namespace qv::runtime {

using qv::errNotBuilt;

}  // namespace qv::runtime
