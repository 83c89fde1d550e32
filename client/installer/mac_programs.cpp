#include "installer/mac_programs.h"

#include "base/build_config.h"
#include "base/process.h"

namespace qv::installer {
namespace {

// The build names our stand-ins relative to the engine's own folder. When
// the running program cannot be named, nothing is run in their place: an
// empty program fails to start with an error rather than running whatever a
// relative path reaches from the working folder.
std::string program(const char* path) {
  auto resolved = besideRunningProgram(path);
  return resolved ? *resolved : std::string();
}

}  // namespace

MacPrograms builtMacPrograms() {
  return MacPrograms{
      .plistBuddy = program(build::kMacPlistBuddy),
      .pgrep = build::kMacPgrep,
      .ditto = program(build::kMacDitto),
      .hdiutil = program(build::kMacHdiutil),
      .codesign = program(build::kMacCodesign),
      .spctl = program(build::kMacSpctl),
      .applications = build::kMacApplications,
      .userApplications = "Applications",
  };
}

}  // namespace qv::installer
