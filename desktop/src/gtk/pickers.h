// The native pickers and the clipboard of the GTK host.
#pragma once

#include "window_commands.h"

namespace qv::desktop {

// Places text on the display's clipboard from any thread.
class GtkClipboard final : public Clipboard {
 public:
  bool setText(const std::string& text) override;
};

// GtkFileChooserNative pickers (GTK 4.8 has no GtkFileDialog), opened on the
// main loop while the calling task waits for the outcome.
class GtkPicker final : public Picker {
 public:
  std::optional<std::string> pick_skill_zip() override;
  std::optional<std::string> pick_work_dir() override;
};

}  // namespace qv::desktop
