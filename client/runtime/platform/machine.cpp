#include "runtime/platform/machine.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace qv::runtime {
namespace {

std::string passwordHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr ||
      out->pw_dir == nullptr)
    return {};
  return out->pw_dir;
}

}  // namespace

std::string Machine::toolFolder() const {
  if (home.empty()) return {};
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h + (h == "/" ? "" : "/") + ".quorvantix/tools";
}

std::string Machine::clientConfigDir() const {
  std::string base;
  if (xdgConfigHome.starts_with('/')) {
    base = xdgConfigHome;
  } else {
    std::string h = userHome;
    if (h.empty()) h = passwordHome();
    if (h.empty() || h[0] != '/') return {};
    base = h + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/quorvantix-client";
}

}  // namespace qv::runtime
