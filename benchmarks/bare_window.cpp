// The reference window of the window benchmarks: a GTK 4 window holding a
// WebKitGTK 6.0 web view and nothing else, showing FOLDER/index.html through
// a custom scheme as the shell serves its own page. Its size is the
// Quorvantix window's default, so both paint the same area, and it draws
// with the renderer the shell picks on this machine (chooseRendering), so a
// figure compares a page with a page, not one renderer with another.
//
//   qv-bare-window FOLDER
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>

#include "rendering.h"

namespace {

constexpr int kWidth = 940;
constexpr int kHeight = 660;

std::string folder;
bool gpu = true;

const char* contentType(const std::string& path) {
  auto ends = [&](const char* tail) { return path.ends_with(tail); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// Serves one file of the folder; a path that leaves it, or names nothing,
// is not found.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* contents = nullptr;
  gsize length = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((folder + path).c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), contentType(path));
  g_object_unref(stream);
}

void activate(GtkApplication* app, gpointer) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "bench");
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  GtkWidget* view = webkit_web_view_new();
  if (!gpu)
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_child(GTK_WINDOW(window), view);
  gtk_window_present(GTK_WINDOW(window));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: qv-bare-window FOLDER\n");
    return 2;
  }
  folder = argv[1];
  gpu = qv::desktop::chooseRendering();
  GtkApplication* app = gtk_application_new("com.quorvantix.bench.bare", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  char* args[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
