#include "gtk/shell_window.h"

#include <string>

#include "desktop/app_config.h"
#include "gtk/window_icon.h"
#include "window_state.h"

namespace qv::desktop {
namespace {

namespace cfg = config;

std::string windowStatePath() {
  return std::string(g_get_user_config_dir()) + "/" + cfg::kAppId + "/window-state.json";
}

// The page's background in each theme (--background of its stylesheet), and
// the context menu in the colours of the page's own menus (--surface-3,
// --foreground, --border), so it looks like the rest of the window in both.
constexpr char kWindowColours[] =
    "window.qv-light { background-color: #fafafa; }\n"
    "window.qv-dark { background-color: #171717; }\n"
    "window.qv-light popover.menu > contents, window.qv-light popover.menu > arrow {"
    " background-color: #ffffff; color: #171717; border-color: #e5e5e5; }\n"
    "window.qv-dark popover.menu > contents, window.qv-dark popover.menu > arrow {"
    " background-color: #252525; color: #f5f5f5; border-color: #2e2e2e; }\n";

// The toolkit's dark preference, as the web view's prefers-color-scheme
// reads it: the application's dark variant or a dark theme by name.
bool toolkitPrefersDark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer = FALSE;
  char* name_out = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &name_out,
               nullptr);
  GUniquePtr<char> theme(name_out);
  if (prefer) return true;
  const std::string name = theme ? theme.get() : "";
  return name.ends_with("-dark") || name.ends_with(":dark");
}

}  // namespace

ShellWindow::ShellWindow(std::function<void()> destroyed) : destroyed_(std::move(destroyed)) {}

ShellWindow::~ShellWindow() { detach(); }

bool ShellWindow::startsDark() {
  if (!dark_) {
    WindowState saved = loadWindowState(windowStatePath(), cfg::kWindowLabel, {}, 0, 0);
    pageDark_ = saved.dark;
    followsSystem_ = saved.followsSystem;
    dark_ = qv::desktop::startsDark(saved, toolkitPrefersDark());
  }
  return *dark_;
}

void ShellWindow::setDark(bool dark, bool followsSystem) {
  const bool changed = pageDark_ != dark || followsSystem_ != followsSystem;
  dark_ = pageDark_ = dark;
  followsSystem_ = followsSystem;
  applyColours();
  if (changed) saveGeometry();
}

// Until the page has drawn, the window shows its own background: in the
// page's colour, a dark page never starts with a light flash.
void ShellWindow::applyColours() {
  if (!window_) return;
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, kWindowColours, -1);
    return p;
  }();
  if (GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_.get())))
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  const bool dark = startsDark();
  gtk_widget_remove_css_class(GTK_WIDGET(window_.get()), dark ? "qv-light" : "qv-dark");
  gtk_widget_add_css_class(GTK_WIDGET(window_.get()), dark ? "qv-dark" : "qv-light");
}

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
  WindowState saved =
      loadWindowState(windowStatePath(), cfg::kWindowLabel,
                      {cfg::kWindowWidth, cfg::kWindowHeight, false, false, std::nullopt},
                      cfg::kWindowMinWidth, cfg::kWindowMinHeight);
  gtk_window_set_default_size(window, saved.width, saved.height);
  if (saved.maximized) gtk_window_maximize(window);
  if (saved.fullscreen) gtk_window_fullscreen(window);
  gtk_window_set_child(window, child);
  applyColours();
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
  state.dark = pageDark_;
  state.followsSystem = followsSystem_;
  if (state.width <= 0 || state.height <= 0) return;
  (void)saveWindowState(windowStatePath(), cfg::kWindowLabel, state);
}

void ShellWindow::detach() {
  signals_.disconnectAll();
  window_.reset();
}

}  // namespace qv::desktop
