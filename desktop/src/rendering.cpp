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
// Drawing with cairo, the toolkit would still set up Mesa's software GL at
// start to learn what it could do, and the web view would then hand its
// frames over through it: about 80 ms of the start and 8 MiB of the
// window's memory (5 of the shell, 3 of the web process), for the same
// pixels. So GL is switched off too, unless the user chose the renderer or
// set the toolkit's debug flags.
//
// Drawn on the CPU, every frame of the window is painted into buffers the
// size of the window that are freed when the frame is done. By default glibc
// hands such memory back to the system at once and the next frame faults it
// in again, page by page, which costs more than the painting itself: the
// freed buffers are kept for the next frame instead (up to 64 MiB, a few
// frames of a large window).
bool chooseRendering() {
  if (has_gpu_device()) return true;
  if (::getenv("GSK_RENDERER") == nullptr) {
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GDK_DEBUG", "gl-disable", 0);
  }
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return false;
}

}  // namespace qv::desktop
