// The main window "main": a GtkApplicationWindow that holds the page's web
// view, keeps its size and state across runs, and paints itself in the
// page's colours until the page has drawn.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "gtk/glib_ptr.h"

namespace qv::desktop {

// Owns the main window from its creation until GTK destroys it. Main loop
// only.
class ShellWindow {
 public:
  // `destroyed` runs when GTK destroys the window, taking its child with it.
  explicit ShellWindow(std::function<void()> destroyed);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  // Whether the window starts dark: as the toolkit's preference says now
  // while the page follows it (the page's default), as the page was when
  // last seen when the user chose its colours. Read once, before create;
  // GTK must be initialised.
  bool startsDark();
  // The page's own colours now, and whether they follow the desktop: the
  // window takes the page's background, and both are kept for the next
  // start.
  void setDark(bool dark, bool followsSystem);

  // Creates the window of `app` with the saved size and state, showing
  // `child`, and presents it.
  void create(GtkApplication* app, GtkWidget* child);

  // The window; null before create and after GTK destroyed it.
  GtkWindow* get() const { return window_.get(); }
  explicit operator bool() const { return bool(window_); }

  // Shows the window, restores it if minimised and focuses it.
  void present();
  // Makes the window visible without raising it (every page load).
  void reveal();
  // Hides the window: one in sight keeps drawing while its page animates.
  void hide();
  // Writes the window's size and state for the next run; a window that has
  // no size yet writes nothing.
  void saveGeometry();

  // Disconnects every handler and gives back the reference to the window.
  void detach();

 private:
  void applyColours();

  std::function<void()> destroyed_;
  std::optional<bool> dark_;
  // What the page last said, to be kept with the geometry.
  std::optional<bool> pageDark_;
  bool followsSystem_ = true;
  GObjectPtr<GtkWindow> window_;
  SignalConnections signals_;
};

}  // namespace qv::desktop
