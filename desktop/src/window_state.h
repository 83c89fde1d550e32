// The window geometry kept between runs.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace qv::desktop {

// What is kept of the main window. Window systems under GTK 4 do not let an
// application read or set its position, so the position is not kept.
struct WindowState {
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  // Whether the page was dark when last seen, so the next start paints the
  // window in the page's colour before the page has drawn; unknown until a
  // page has said.
  std::optional<bool> dark;
  // Whether the page then followed the desktop's preference rather than a
  // choice of the user's. A file from before this was kept says nothing, and
  // reads as the page's default, which follows the desktop.
  bool followsSystem = true;
};

// Whether the window starts dark, painting the colour the page is about to
// draw: a page that follows the desktop draws as the desktop prefers now
// (`systemDark`), whatever it drew when last seen; a page with the user's
// own choice draws as it did. Before any page has said, the desktop's.
bool startsDark(const WindowState& saved, bool systemDark);

// Reads the state of `label` from `path`. A missing, unreadable or malformed
// file gives `fallback`; sizes are clamped to [minimum, 16384].
WindowState loadWindowState(const std::string& path, const std::string& label,
                            const WindowState& fallback, int minWidth, int minHeight);

// Stores the state of `label` in `path` (other labels in the file are kept),
// through a temporary file and a rename; creates the folder if needed.
Status saveWindowState(const std::string& path, const std::string& label, const WindowState& state);

}  // namespace qv::desktop
