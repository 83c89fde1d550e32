// A signal that is closed once and observed by any number of waiters, like a
// closed channel: completion of a task, or the stop of a server.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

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

// A stop token that ends when cancel() is called, when the outer token ends,
// or when the limit has passed (expired() then tells the last apart). The
// timer ends with cancel() or with the object, so work that finishes early
// leaves no thread behind. Destroy it on a thread other than its timer's.
class TimeLimit {
 public:
  explicit TimeLimit(std::chrono::steady_clock::duration limit, std::stop_token outer = {})
      : forward_(outer, Stop{this}) {
    try {
      timer_ = std::thread([this, limit] {
        if (released_.waitFor(limit)) return;
        expired_.store(true);
        source_.request_stop();
      });
    } catch (const std::system_error&) {
      // Without a timer the work still ends by a cancel or by itself.
    }
  }
  ~TimeLimit() {
    released_.close();
    if (timer_.joinable()) timer_.join();
  }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool ended() const { return source_.stop_requested(); }
  bool expired() const { return expired_.load(); }
  void cancel() {
    released_.close();
    source_.request_stop();
  }

 private:
  struct Stop {
    TimeLimit* self;
    void operator()() const { self->source_.request_stop(); }
  };
  std::stop_source source_;
  std::atomic<bool> expired_{false};
  OnceSignal released_;
  std::stop_callback<Stop> forward_;
  std::thread timer_;
};

// The pauses of a poll: the first, doubled after each ask up to the longest.
struct PollPause {
  std::chrono::milliseconds first{1};
  std::chrono::milliseconds longest{20};
};

// No deadline: a poll that ends only when it is done or stopped.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline =
    std::chrono::steady_clock::time_point::max();

// Waits for what no signal announces (a child's exit, another process's
// socket, threads that only set a flag): asks done again and again, pausing
// between the asks as pause says, until it answers true (then true), or the
// deadline has passed or stop is requested (then false). done is asked at
// least once, and once more at the deadline; a stop ends a pause at once.
template <class Done>
bool pollUntil(Done&& done, std::chrono::steady_clock::time_point deadline, PollPause pause = {},
               std::stop_token stop = {}) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto wait = pause.first;
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.stop_requested()) return false;
    std::unique_lock lock(mu);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    cv.wait_for(lock, stop, std::max(std::min(wait, left), std::chrono::milliseconds(0)),
                [] { return false; });
    wait = std::min(wait * 2, pause.longest);
  }
}

}  // namespace qv
