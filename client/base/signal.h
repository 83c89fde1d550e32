// A signal that is closed once and observed by any number of waiters, like a
// closed channel: completion of a task, or the stop of a server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

class OnceSignal {
 public:
  // Closes the signal; later calls do nothing.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

  // Waits until the signal is closed or the deadline passes; true when closed.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return closed_; });
  }

  bool waitFor(std::chrono::steady_clock::duration d) const {
    return waitUntil(std::chrono::steady_clock::now() + d);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace qv
