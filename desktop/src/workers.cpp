#include "workers.h"

#include <chrono>

#include "base/signal.h"

namespace qv::desktop {

void WorkerThreads::start(std::function<void()> fn) {
  reapFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  workers_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        *done = true;
                      }),
                      done});
}

std::size_t WorkerThreads::reapFinished() {
  std::list<Worker> finished;
  std::size_t left = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    left = workers_.size();
  }
  // Joined outside the lock: a thread that has just set its flag may still
  // be returning.
  for (auto& w : finished) w.thread.join();
  return left;
}

void WorkerThreads::join(const std::function<void()>& pump) {
  if (pump) {
    // A worker only sets its flag when it ends, so the flags are asked again
    // every 5 ms while the loop goes on serving what the workers post to it.
    qv::pollUntil(
        [&] {
          if (reapFinished() == 0) return true;
          pump();
          return false;
        },
        qv::kNoDeadline, qv::PollPause{std::chrono::milliseconds(5), std::chrono::milliseconds(5)});
    return;
  }
  for (;;) {
    if (reapFinished() == 0) return;
    Worker first;
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) return;
      first = std::move(workers_.front());
      workers_.pop_front();
    }
    first.thread.join();
  }
}

std::size_t WorkerThreads::count() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace qv::desktop
