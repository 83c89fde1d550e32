#include "installer/mac_programs.h"

#include <atomic>

#include "base/build_config.h"

namespace qv::installer {
namespace {

std::atomic<const MacPrograms*> testPrograms{nullptr};

}  // namespace

MacPrograms builtMacPrograms() {
  return MacPrograms{
      .plistBuddy = build::kMacPlistBuddy,
      .pgrep = build::kMacPgrep,
      .ditto = build::kMacDitto,
      .hdiutil = build::kMacHdiutil,
      .codesign = build::kMacCodesign,
      .spctl = build::kMacSpctl,
      .applications = build::kMacApplications,
      .userApplications = "Applications",
  };
}

const MacPrograms& macPrograms() {
  static const MacPrograms built = builtMacPrograms();
  const MacPrograms* test = testPrograms.load();
  return test ? *test : built;
}

void setMacProgramsForTesting(const MacPrograms* programs) { testPrograms.store(programs); }

}  // namespace qv::installer
