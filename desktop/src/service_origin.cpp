#include "service_origin.h"

#include "base/build_config.h"
#include "base/test_settings.h"

namespace qv::desktop {

std::string service_origin() {
  std::string origin = qv::build::testOrigin();
  if (origin.empty()) origin = qv::build::kServiceOrigin;
  if (origin.ends_with('/')) origin.pop_back();
  return origin;
}

}  // namespace qv::desktop
