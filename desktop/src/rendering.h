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

// Chooses how the window and the web view draw: without a GPU the toolkit
// draws with cairo and without GL (unless the user chose a renderer) and the
// web view without compositing. Returns whether the web view may draw through GL.
// Runs before any thread does, as setting the environment must. The
// benchmarks' bare window chooses through it too, so both draw alike.
bool chooseRendering();

}  // namespace qv::desktop
