// Where the shell's events for the page go.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qv::desktop {

// Receives the events the shell sends to the page ("desktop_progress",
// "app-update-progress"). emit may be called from any thread and while the
// caller holds its own locks, so an implementation must only queue the event
// (the GTK host posts it to the main loop) and never call back into the
// caller or block on the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, nlohmann::json payload) = 0;
};

}  // namespace qv::desktop
