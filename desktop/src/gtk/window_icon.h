// The window's built-in icon. Kept apart from the rest of the host because
// Xlib's headers define macros (Status, None) that clash with our names.
#pragma once

#include <gtk/gtk.h>

namespace qv::desktop {

// Sets a realized window's X11 icon from the built-in 32 x 32 pixels; does
// nothing on other displays, which take the icon from the desktop entry and
// the icon theme.
void setBuiltInIcon(GtkWindow* window);

}  // namespace qv::desktop
