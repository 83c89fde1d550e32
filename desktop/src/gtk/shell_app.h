// The GTK 4 / WebKitGTK application: one instance per user, the command
// lines of every launch, and the engine's start and stop. Its window "main"
// (shell_window.h) shows the embedded page, whose command channel and events
// are the page bridge's (page_bridge.h).
#pragma once

namespace qv::desktop {

// Builds the application and runs its main loop; returns the exit status.
int run(int argc, char** argv);

}  // namespace qv::desktop
