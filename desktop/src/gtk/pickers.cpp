#include "pickers.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <future>

#include "gtk/glib_ptr.h"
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

struct GtkPicker::Open {
  GtkPicker* picker;
  // The open dialog's reference, given back once it has answered.
  GObjectPtr<GtkNativeDialog> dialog{};
  std::promise<std::optional<std::string>> outcome{};
};

// On the main loop: destroys the dialog and hands the pick (or nothing) to
// the waiting task.
void GtkPicker::answer(GtkNativeDialog* dialog, int response, void* data) {
  auto* open = static_cast<Open*>(data);
  std::optional<std::string> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GObjectPtr<GFile> file{gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))}) {
      // A pick without a local path (a remote location) or whose path is not
      // UTF-8 cannot be handed to the engine and counts as no pick.
      if (GUniquePtr<char> path{g_file_get_path(file.get())}) {
        if (g_utf8_validate(path.get(), -1, nullptr)) picked = path.get();
      }
    }
  }
  // Disconnected first, so destroying the dialog cannot answer twice.
  g_signal_handlers_disconnect_by_data(dialog, open);
  gtk_native_dialog_destroy(dialog);
  open->dialog.reset();
  std::erase(open->picker->open_, open);
  // The last use: the waiting task owns open and may return at once.
  open->outcome.set_value(std::move(picked));
}

std::optional<std::string> GtkPicker::run(bool folder) {
  Open open{this};
  auto result = open.outcome.get_future();
  postToMain([&open, folder] {
    // Once the application is closing no picker opens: nobody would answer it.
    if (open.picker->closed_) {
      open.outcome.set_value(std::nullopt);
      return;
    }
    GtkWindow* parent = open.picker->parent_ ? open.picker->parent_() : nullptr;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        folder ? kWorkDirPickerTitle : kSkillZipPickerTitle, parent,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        folder ? "选择" : "打开", "取消");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
    if (!folder) {
      GObjectPtr<GtkFileFilter> filter(gtk_file_filter_new());
      gtk_file_filter_set_name(filter.get(), kSkillZipFilterName);
      gtk_file_filter_add_suffix(filter.get(), "zip");
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter.get());
    }
    open.dialog.reset(GTK_NATIVE_DIALOG(native));
    open.picker->open_.push_back(&open);
    g_signal_connect(native, "response", G_CALLBACK(answer), &open);
    gtk_native_dialog_show(open.dialog.get());
  });
  return result.get();
}

void GtkPicker::cancelOpen() {
  closed_ = true;
  // Each answer takes its picker off the list.
  while (!open_.empty()) answer(open_.back()->dialog.get(), GTK_RESPONSE_CANCEL, open_.back());
}

std::optional<std::string> GtkPicker::pick_skill_zip() { return run(false); }
std::optional<std::string> GtkPicker::pick_work_dir() { return run(true); }

}  // namespace qv::desktop
