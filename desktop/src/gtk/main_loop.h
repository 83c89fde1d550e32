// Reaching the GTK main loop from other threads.
#pragma once

#include <functional>

namespace qv::desktop {

// Queues `fn` to run on the GTK main loop, after whatever is queued already.
// Never runs it synchronously, even when called on the main loop.
void postToMain(std::function<void()> fn);

}  // namespace qv::desktop
