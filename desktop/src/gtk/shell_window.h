// The main window "main": a GtkApplicationWindow that holds the page's web
// view, keeps its size and state across runs, and draws with the renderer
// chosen for this machine.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "gtk/glib_ptr.h"

namespace qv::desktop {

// Chooses how the window and the web view draw: without a GPU the toolkit
// draws with cairo (unless the user chose a renderer) and the web view
// without compositing. Returns whether the web view may draw through GL.
// Runs before any thread does, as setting the environment must.
bool chooseRendering();

// Owns the main window from its creation until GTK destroys it. Main loop
// only.
class ShellWindow {
 public:
  // `destroyed` runs when GTK destroys the window, taking its child with it.
  explicit ShellWindow(std::function<void()> destroyed);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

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
  std::function<void()> destroyed_;
  GObjectPtr<GtkWindow> window_;
  SignalConnections signals_;
};

}  // namespace qv::desktop
