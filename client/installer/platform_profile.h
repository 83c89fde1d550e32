// The platform the engine was built for, in the names the installer uses
// for Node.js archives, package layouts, the offline manifest and the
// diagnostics report. One profile is compiled in: a macOS build is
// darwin/amd64 as the product has always named itself there, whatever the
// processor; elsewhere the system and processor of the build.
#pragma once

namespace qv::installer {

struct PlatformProfile {
  const char* goos;
  const char* arch;
  // The agents' vendors ship desktop apps for this system. Elsewhere the
  // rows say that no desktop app is available, so nothing offers to install
  // one that cannot exist.
  bool desktopApps;
};

#if defined(__APPLE__)
inline constexpr PlatformProfile kPlatformProfile{"darwin", "amd64", true};
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr PlatformProfile kPlatformProfile{"linux", "amd64", false};
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr PlatformProfile kPlatformProfile{"linux", "arm64", false};
#else
#error "The installer has no platform profile for this system"
#endif

}  // namespace qv::installer
