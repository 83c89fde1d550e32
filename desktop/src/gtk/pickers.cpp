#include "pickers.h"

#include <gtk/gtk.h>

#include <future>

#include "main_loop.h"

namespace qv::desktop {

bool GtkClipboard::setText(const std::string& text) {
  std::promise<bool> done;
  auto result = done.get_future();
  postToMain([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
      done.set_value(false);
      return;
    }
    gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
    done.set_value(true);
  });
  return result.get();
}

namespace {

using Outcome = std::promise<std::optional<std::string>>;

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* outcome = static_cast<Outcome*>(data);
  std::optional<std::string> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      // A pick without a local path (a remote location) or whose path is not
      // UTF-8 cannot be handed to the engine and counts as no pick.
      if (char* path = g_file_get_path(file)) {
        if (g_utf8_validate(path, -1, nullptr)) picked = path;
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  outcome->set_value(std::move(picked));
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

std::optional<std::string> runPicker(bool folder) {
  Outcome outcome;
  auto result = outcome.get_future();
  postToMain([&outcome, folder] {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        folder ? kWorkDirPickerTitle : nullptr, nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    if (!folder) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, kSkillZipFilterName);
      gtk_file_filter_add_suffix(filter, "zip");
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);
      g_object_unref(filter);
    }
    g_signal_connect(native, "response", G_CALLBACK(onResponse), &outcome);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
  return result.get();
}

}  // namespace

std::optional<std::string> GtkPicker::pick_skill_zip() { return runPicker(false); }
std::optional<std::string> GtkPicker::pick_work_dir() { return runPicker(true); }

}  // namespace qv::desktop
