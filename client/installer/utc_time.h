// The installer's clock as its records write it.
#pragma once

#include <string>

namespace qv::installer {

// UTC now as RFC 3339 with whole seconds and "Z".
std::string utcNowText();

}  // namespace qv::installer
