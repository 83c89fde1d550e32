#include "gtk/window_icon.h"

#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>

#include <vector>

#include "page_assets.h"

namespace qv::desktop {

void setBuiltInIcon(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!GDK_IS_X11_DISPLAY(display) || !surface) return;
  // _NET_WM_ICON holds the width, the height, then one ARGB value per pixel,
  // each in a long, as Xlib's 32-bit property format asks.
  std::vector<unsigned long> data = {kWindowIconSize, kWindowIconSize};
  for (int i = 0; i < kWindowIconSize * kWindowIconSize; ++i) {
    const unsigned char* p = kWindowIconRgba + 4 * i;
    data.push_back((static_cast<unsigned long>(p[3]) << 24) |
                   (static_cast<unsigned long>(p[0]) << 16) |
                   (static_cast<unsigned long>(p[1]) << 8) | p[2]);
  }
  XChangeProperty(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
                  gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_ICON"), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
}

}  // namespace qv::desktop
