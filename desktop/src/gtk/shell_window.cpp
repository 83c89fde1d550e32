#include "gtk/shell_window.h"

#include <string>

#include "desktop/app_config.h"
#include "gtk/window_icon.h"
#include "rendering.h"
#include "window_state.h"

namespace qv::desktop {
namespace {

namespace cfg = config;

std::string windowStatePath() {
  return std::string(g_get_user_config_dir()) + "/" + cfg::kAppId + "/window-state.json";
}

}  // namespace

// On a machine without a GPU, GL is Mesa's software rasteriser emulating
// one: the toolkit's GL renderer and the web view's composited, GL-drawn
// page then need far more memory and start more slowly than drawing the
// same pixels on the CPU. There the window draws with cairo and the web view
// without compositing; a toolkit renderer the user chose is kept.
bool chooseRendering() {
  if (has_gpu_device()) return true;
  g_setenv("GSK_RENDERER", "cairo", FALSE);
  return false;
}

ShellWindow::ShellWindow(std::function<void()> destroyed) : destroyed_(std::move(destroyed)) {}

ShellWindow::~ShellWindow() { detach(); }

void ShellWindow::create(GtkApplication* app, GtkWidget* child) {
  // The application's window list holds the window; this reference is ours
  // until GTK destroys it.
  window_ = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_application_window_new(app)));
  GtkWindow* window = window_.get();
  gtk_window_set_title(window, cfg::kWindowTitle);
  // The installed icon theme's "quorvantix" where there is one; on X11 the
  // built-in 32 x 32 pixels in any case, so an uninstalled program has its
  // icon too.
  gtk_window_set_default_icon_name(cfg::kPackageName);
  signals_.connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     setBuiltInIcon(GTK_WINDOW(widget));
                   }),
                   nullptr, G_CONNECT_AFTER);
  gtk_widget_set_size_request(GTK_WIDGET(window), cfg::kWindowMinWidth, cfg::kWindowMinHeight);
  WindowState saved = loadWindowState(windowStatePath(), cfg::kWindowLabel,
                                      {cfg::kWindowWidth, cfg::kWindowHeight, false, false},
                                      cfg::kWindowMinWidth, cfg::kWindowMinHeight);
  gtk_window_set_default_size(window, saved.width, saved.height);
  if (saved.maximized) gtk_window_maximize(window);
  if (saved.fullscreen) gtk_window_fullscreen(window);
  gtk_window_set_child(window, child);
  signals_.connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                     static_cast<ShellWindow*>(self)->saveGeometry();
                     return FALSE;
                   }),
                   this);
  signals_.connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* owner = static_cast<ShellWindow*>(self);
                     owner->window_.reset();
                     if (owner->destroyed_) owner->destroyed_();
                   }),
                   this);
  gtk_window_present(window);
}

void ShellWindow::present() {
  if (!window_) return;
  gtk_widget_set_visible(GTK_WIDGET(window_.get()), TRUE);
  gtk_window_unminimize(window_.get());
  gtk_window_present(window_.get());
}

void ShellWindow::reveal() {
  if (window_) gtk_widget_set_visible(GTK_WIDGET(window_.get()), TRUE);
}

void ShellWindow::hide() {
  if (window_) gtk_widget_set_visible(GTK_WIDGET(window_.get()), FALSE);
}

void ShellWindow::saveGeometry() {
  if (!window_) return;
  WindowState state;
  gtk_window_get_default_size(window_.get(), &state.width, &state.height);
  state.maximized = gtk_window_is_maximized(window_.get());
  state.fullscreen = gtk_window_is_fullscreen(window_.get());
  if (state.width <= 0 || state.height <= 0) return;
  (void)saveWindowState(windowStatePath(), cfg::kWindowLabel, state);
}

void ShellWindow::detach() {
  signals_.disconnectAll();
  window_.reset();
}

}  // namespace qv::desktop
