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
};

#if defined(__APPLE__)
inline constexpr PlatformProfile kPlatformProfile{"darwin", "amd64"};
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr PlatformProfile kPlatformProfile{"linux", "amd64"};
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr PlatformProfile kPlatformProfile{"linux", "arm64"};
#else
#error "The installer has no platform profile for this system"
#endif

}  // namespace qv::installer
