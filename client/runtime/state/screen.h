// Screen: the view the page shows. Every action and flow ends on a view and
// writes it here; the state line reads a copy.
//
// Lock order: the screen's lock is a leaf. It is held only while the view is
// copied and nothing is taken while it is held, so a view may be set from
// anywhere.
#pragma once

#include <mutex>

#include "runtime/state/state.h"

namespace qv::runtime {

class Screen {
 public:
  // Starts on the home view.
  Screen();

  // Replaces the current view with a copy of v.
  void setView(const View& v);
  // A copy of the current view.
  View getView() const;

 private:
  mutable std::mutex mu_;
  View view_;
};

}  // namespace qv::runtime
