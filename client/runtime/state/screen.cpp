/*
 * Holds the current view and copies it in and out under one lock.
 */
#include "runtime/state/screen.h"

namespace qv::runtime {

Screen::Screen() : view_(views::home()) {}

void Screen::setView(const View& v) {
  std::lock_guard lock(mu_);
  view_ = v;
}

View Screen::getView() const {
  std::lock_guard lock(mu_);
  return view_;
}

}  // namespace qv::runtime
