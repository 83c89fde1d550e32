#include "workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

TEST(WorkerThreads, JoinsFinishedThreadsAndWaitsForTheRest) {
  WorkerThreads workers;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) workers.start([&] { ++ran; });
  // A thread that starts another while it runs: join waits for both.
  workers.start([&] {
    std::this_thread::sleep_for(50ms);
    workers.start([&] {
      std::this_thread::sleep_for(50ms);
      ++ran;
    });
    ++ran;
  });
  workers.join();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(workers.count(), 0u);

  // Finished threads do not pile up over a long run.
  for (int i = 0; i < 50; ++i) {
    workers.start([&] { ++ran; });
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  workers.start([] {});
  EXPECT_LT(workers.count(), 5u);
  workers.join();
}

// A worker that waits for the joining thread's own loop finishes when join
// pumps that loop, where a plain join would wait for ever.
TEST(WorkerThreads, JoinPumpsTheCallersLoop) {
  WorkerThreads workers;
  std::mutex mu;
  std::vector<std::function<void()>> loop;  // work posted to "the main loop"
  std::atomic<bool> answered{false};
  workers.start([&] {
    std::promise<void> reply;
    auto got = reply.get_future();
    {
      std::lock_guard lock(mu);
      loop.push_back([&] { reply.set_value(); });
    }
    got.wait();
    answered = true;
  });
  workers.join([&] {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(loop);
    }
    for (auto& fn : now) fn();
  });
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace qv::desktop
