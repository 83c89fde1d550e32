// A failure kind for operations that are declared but not part of this
// build yet: they refuse honestly instead of pretending to have done their
// work, and callers can recognise the refusal.
#pragma once

#include "base/result.h"

namespace qv::runtime {

inline const Sentinel errNotBuilt{"not available in this build"};

}  // namespace qv::runtime
