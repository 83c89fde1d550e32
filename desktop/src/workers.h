// Threads the shell starts for work that must not run on the main loop
// (engine requests, pickers, the update), owned and joined rather than
// detached, so none outlives the application that started it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qv::desktop {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  // Joins whatever still runs.
  ~WorkerThreads() { join(); }

  // Runs fn on a thread of its own. Threads that have finished are joined
  // here first, so a long run keeps only the threads still at work.
  void start(std::function<void()> fn);

  // Waits until every thread started so far, and every thread those start,
  // has ended. When pump is given it runs between checks instead of a
  // blocking join, so threads that wait for the caller's own loop (a reply
  // posted to the main loop, a picker) can finish.
  void join(const std::function<void()>& pump = {});

  // The threads not yet joined.
  std::size_t count() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the finished threads; returns how many are still at work.
  std::size_t reapFinished();

  mutable std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace qv::desktop
