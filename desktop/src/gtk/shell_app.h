// The GTK 4 / WebKitGTK application: one window "main" showing the embedded
// page, the page's command channel and events, and the engine's lifecycle.
#pragma once

namespace qv::desktop {

// Builds the application and runs its main loop; returns the exit status.
int run(int argc, char** argv);

}  // namespace qv::desktop
