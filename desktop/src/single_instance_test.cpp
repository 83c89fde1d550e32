#include "single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "test_support.h"

namespace qv::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TempDir;

// What the running instance received, in order.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;

  std::function<void(Handover)> sink() {
    return [this](Handover h) {
      std::lock_guard lock(mu);
      got.push_back(std::move(h));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
};

std::unique_ptr<InstanceLock> take_lock(std::expected<ClaimOutcome, std::string> outcome) {
  if (!outcome) {
    ADD_FAILURE() << outcome.error();
    return nullptr;
  }
  auto* lock = std::get_if<std::unique_ptr<InstanceLock>>(&*outcome);
  if (!lock) {
    ADD_FAILURE() << "handed over instead of running";
    return nullptr;
  }
  return std::move(*lock);
}

TEST(SingleInstance, InstanceFolderFollowsTheRuntimeFolder) {
  struct Case {
    std::string runtime, want;
  };
  for (const auto& c : std::vector<Case>{
           {"/run/user/1000", "/run/user/1000/com.example.app"},
           {"", "/home/u/.config/com.example.app"},
           {"relative/dir", "/home/u/.config/com.example.app"},
       }) {
    EXPECT_EQ(instance_dir(c.runtime, "/home/u/.config", "com.example.app"), c.want) << c.runtime;
  }
}

// The first claim runs; every later claim hands its arguments over, each
// received once and whole; once the first has gone, the next claim runs.
TEST(SingleInstance, LaterLaunchesHandOverUntilTheRunningOneEnds) {
  for (bool long_path : {false, true}) {
    TempDir tmp;
    // A folder path too long for a socket address is reached another way.
    fs::path dir = tmp.path / (long_path ? std::string(120, 'd') : "app") / "com.example.app";
    Inbox inbox;
    auto first = take_lock(InstanceClaim::claim(dir, {{"/opt/app/quorvantix"}, "/"}));
    ASSERT_TRUE(first);
    first->listen(inbox.sink());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::vector<Handover> launches = {
        {{"/opt/app/quorvantix", "quorvantix://open"}, "/home/u"},
        {{"/opt/app/quorvantix", "--flag", "quorvantix:install?ticket=abc&agent=codex", "空 格 $x"},
         "/tmp/My Apps"},
    };
    for (const auto& launch : launches) {
      auto outcome = InstanceClaim::claim(dir, launch, 2s);
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
    }
    ASSERT_TRUE(inbox.wait_for(2));
    std::this_thread::sleep_for(100ms);
    {
      std::lock_guard lock(inbox.mu);
      EXPECT_EQ(inbox.got, launches) << "long path: " << long_path;
    }

    first.reset();
    EXPECT_FALSE(fs::exists(dir / "instance.sock"));
    auto next = take_lock(InstanceClaim::claim(dir, {{"/opt/app/quorvantix"}, "/"}));
    EXPECT_TRUE(next);
  }
}

// A socket file left by an instance that died is replaced; a lock held by
// an instance that never listens ends the launch with the message.
TEST(SingleInstance, StaleSocketAndSilentInstance) {
  TempDir tmp;
  fs::path dir = tmp.path / "com.example.app";
  fs::create_directories(dir);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listening: what a killed instance leaves
  }
  Inbox inbox;
  auto first = take_lock(InstanceClaim::claim(dir, {{"/opt/app/quorvantix"}, "/"}));
  ASSERT_TRUE(first);
  first->listen(inbox.sink());
  auto handed = InstanceClaim::claim(dir, {{"/opt/app/quorvantix", "quorvantix://open"}, "/"}, 2s);
  ASSERT_TRUE(handed.has_value()) << handed.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*handed));
  ASSERT_TRUE(inbox.wait_for(1));
  first.reset();

  // An instance that holds the lock but does not listen (yet).
  auto silent = take_lock(InstanceClaim::claim(dir, {{"/opt/app/quorvantix"}, "/"}));
  ASSERT_TRUE(silent);
  fs::remove(dir / "instance.sock");
  auto start = std::chrono::steady_clock::now();
  auto refused = InstanceClaim::claim(dir, {{"/opt/app/quorvantix"}, "/"}, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kInstanceNotAnswering);

  // A folder that is a link is not used.
  fs::create_directory_symlink(dir, tmp.path / "link");
  auto linked = InstanceClaim::claim((tmp.path / "link").string(), {{"x"}, "/"});
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error(), kInstanceNotAnswering);
}

}  // namespace
}  // namespace qv::desktop
