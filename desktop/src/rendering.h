// How the window draws: with the GPU where the machine has one, on the CPU
// where GL would only be Mesa's software rasteriser.
#pragma once

#include <string>

namespace qv::desktop {

// Whether the folder of DRM device nodes (normally /dev/dri) holds a device
// the toolkit's or the web view's GL could drive: a render node (renderD*)
// or a card node (card*). Without one, GL in both processes is software
// emulating a GPU, which is slower and needs far more memory than drawing
// on the CPU directly. A missing or unreadable folder counts as no device.
bool has_gpu_device(const std::string& driFolder = "/dev/dri");

}  // namespace qv::desktop
