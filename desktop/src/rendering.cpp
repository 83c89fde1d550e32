#include "rendering.h"

#include <filesystem>
#include <system_error>

namespace qv::desktop {

bool has_gpu_device(const std::string& driFolder) {
  std::error_code error;
  std::filesystem::directory_iterator it(driFolder, error);
  if (error) return false;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD") || name.starts_with("card")) return true;
  }
  return false;
}

}  // namespace qv::desktop
