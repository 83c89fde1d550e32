// The relay service's origin as the desktop shell uses it: the build's test
// origin when the build sets one (so a development build talks to the local
// fake service), else the built-in https origin.
#pragma once

#include <string>

namespace qv::desktop {

std::string service_origin();

}  // namespace qv::desktop
