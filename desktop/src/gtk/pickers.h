// The native pickers and the clipboard of the GTK host.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "window_commands.h"

namespace qv::desktop {

// Places text on the display's clipboard from any thread.
class GtkClipboard final : public Clipboard {
 public:
  bool setText(const std::string& text) override;
};

// GtkFileChooserNative pickers (GTK 4.8 has no GtkFileDialog), opened on the
// main loop while the calling task waits for the outcome. Each is a dialog of
// the window: titled, modal to it and kept above it, with no taskbar entry
// of its own.
class GtkPicker final : public Picker {
 public:
  // `parent` gives the window the pickers belong to, on the main loop; null
  // while there is none.
  explicit GtkPicker(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  std::optional<std::string> pick_skill_zip() override;
  std::optional<std::string> pick_work_dir() override;

  // Closes every picker still open as if cancelled, so the tasks waiting
  // for them end (the application is shutting down). Main loop only.
  void cancelOpen();

  // One picker on screen and the task waiting for it.
  struct Open;

 private:
  std::optional<std::string> run(bool folder);
  // The dialog's "response" handler.
  static void answer(GtkNativeDialog* dialog, int response, void* open);
  std::function<GtkWindow*()> parent_;
  // Both touched on the main loop only.
  std::vector<Open*> open_;
  bool closed_ = false;
};

}  // namespace qv::desktop
