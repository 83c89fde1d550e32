#include "rendering.h"

#include <malloc.h>
#include <stdlib.h>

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

// On a machine without a GPU, GL is Mesa's software rasteriser emulating
// one: the toolkit's GL renderer and the web view's composited, GL-drawn
// page then need far more memory and start more slowly than drawing the
// same pixels on the CPU. There the window draws with cairo and the web view
// without compositing; a toolkit renderer the user chose is kept.
//
// Drawn on the CPU, every frame of the window is painted into buffers the
// size of the window that are freed when the frame is done. By default glibc
// hands such memory back to the system at once and the next frame faults it
// in again, page by page, which costs more than the painting itself: the
// freed buffers are kept for the next frame instead (up to 64 MiB, a few
// frames of a large window).
bool chooseRendering() {
  if (has_gpu_device()) return true;
  ::setenv("GSK_RENDERER", "cairo", 0);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return false;
}

}  // namespace qv::desktop
