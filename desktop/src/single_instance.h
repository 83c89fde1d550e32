// One running instance per user, with or without a session bus: a lock file
// decides which launch is the running instance, and a local socket beside it
// carries each later launch's arguments to that instance, which then exits.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qv::desktop {

inline constexpr char kInstanceNotAnswering[] =
    "Quorvantix已经在运行，但没有响应。请关闭它后重新打开。";

// What a later launch hands over: its arguments (the program first) and its
// working directory.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Handover&) const = default;
};

// The folder of the lock and the socket: <runtime dir>/<app id> when the
// user's runtime folder is known, else <config dir>/<app id>.
std::string instance_dir(const std::string& runtime_dir, const std::string& config_dir,
                         const std::string& app_id);

// Held by the running instance for its whole life. Destroying it stops the
// listener, removes the socket and releases the lock.
class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Starts taking hand-overs; each is passed to on_handover on the
  // listener's own thread, after the sender has been told it arrived. Only
  // a process of the same user is listened to. Call at most once.
  void listen(std::function<void(Handover)> on_handover);

 private:
  friend class InstanceClaim;
  InstanceLock(std::string dir, int lock_fd, int listen_fd);

  std::string dir_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::jthread thread_;
};

// The launch that found another instance running and handed its arguments
// over; it should end now.
struct HandedOver {};

using ClaimOutcome = std::variant<std::unique_ptr<InstanceLock>, HandedOver>;

class InstanceClaim {
 public:
  // Becomes the running instance in dir (created with mode 0700), or hands
  // `mine` to the instance that runs there. A running instance that takes
  // nothing within `patience` (it may still be starting) gives
  // kInstanceNotAnswering; a folder that cannot be used gives a short
  // English reason, and the caller may then run without the lock.
  static std::expected<ClaimOutcome, std::string> claim(
      const std::string& dir, const Handover& mine,
      std::chrono::milliseconds patience = std::chrono::seconds(5));
};

}  // namespace qv::desktop
