#include "single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/signal.h"

namespace qv::desktop {
namespace {

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";
constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr int kIoTimeoutMs = 2000;

// A socket address for dir/instance.sock. A folder whose path is too long for
// a socket address is reached through a descriptor of its own, which `hold`
// keeps open until the call is done.
struct SocketAddress {
  sockaddr_un addr{};
  int hold = -1;
  bool ok = false;

  explicit SocketAddress(const std::string& dir) {
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/" + kSocketName;
    if (path.size() >= sizeof addr.sun_path) {
      hold = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (hold < 0) return;
      path = "/proc/self/fd/" + std::to_string(hold) + "/" + kSocketName;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ok = true;
  }
  ~SocketAddress() {
    if (hold >= 0) ::close(hold);
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

void set_timeouts(int fd) {
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to and including the first newline, at most `limit` bytes.
std::optional<std::string> read_line(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
  out.resize(out.find('\n'));
  return out;
}

// The folder exists, is ours and is no link; made with mode 0700 if missing.
std::expected<void, std::string> prepare_dir(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return std::unexpected("instance folder unknown");
  for (std::size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected("cannot create the instance folder");
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected("the instance folder is not the user's own");
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return {};
}

// Sends the hand-over and waits for the running instance to confirm it.
bool hand_over(const std::string& dir, const Handover& mine) {
  SocketAddress address(dir);
  if (!address.ok) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_timeouts(fd);
  bool ok = false;
  if (::connect(fd, address.get(), sizeof address.addr) == 0) {
    nlohmann::json message = {{"args", mine.args}, {"cwd", mine.cwd}};
    ok = write_all(fd,
                   message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n") &&
         read_line(fd, 16) == "ok";
  }
  ::close(fd);
  return ok;
}

// The lock, or -1 while another process holds it. Failure: the lock file
// cannot be opened.
std::expected<int, std::string> try_lock(const std::string& dir) {
  std::string path = dir + "/" + kLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot open the instance lock");
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return -1;
  return std::unexpected("cannot take the instance lock");
}

// Listens on dir/instance.sock, replacing whatever a previous instance left
// there; only the lock's holder calls it.
int bind_socket(const std::string& dir) {
  std::string path = dir + "/" + kSocketName;
  ::unlink(path.c_str());
  SocketAddress address(dir);
  if (!address.ok) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, address.get(), sizeof address.addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

// One connection: checks the sender, reads its hand-over and confirms it.
std::optional<Handover> receive(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
    return std::nullopt;
  set_timeouts(fd);
  auto line = read_line(fd, kMaxMessage);
  if (!line) return std::nullopt;
  nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array())
    return std::nullopt;
  Handover h;
  for (const auto& arg : message["args"]) {
    if (!arg.is_string()) return std::nullopt;
    h.args.push_back(arg.get<std::string>());
  }
  if (auto it = message.find("cwd"); it != message.end() && it->is_string()) h.cwd = *it;
  if (!write_all(fd, "ok\n")) return std::nullopt;
  return h;
}

}  // namespace

std::string instance_dir(const std::string& runtime_dir, const std::string& config_dir,
                         const std::string& app_id) {
  const std::string& base =
      runtime_dir.empty() || runtime_dir.front() != '/' ? config_dir : runtime_dir;
  return base + "/" + app_id;
}

InstanceLock::InstanceLock(std::string dir, int lock_fd, int listen_fd)
    : dir_(std::move(dir)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

InstanceLock::~InstanceLock() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // The socket goes while the lock is still held, so it cannot be a newer
  // instance's.
  ::unlink((dir_ + "/" + kSocketName).c_str());
  ::close(listen_fd_);
  ::close(lock_fd_);
}

void InstanceLock::listen(std::function<void(Handover)> on_handover) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::jthread([this, on_handover = std::move(on_handover)] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto handover = receive(fd);
      ::close(fd);
      if (handover) on_handover(std::move(*handover));
    }
  });
}

std::expected<ClaimOutcome, std::string> InstanceClaim::claim(const std::string& dir,
                                                              const Handover& mine,
                                                              std::chrono::milliseconds patience) {
  if (auto ready = prepare_dir(dir); !ready) return std::unexpected(ready.error());
  // The other instance listens as soon as it holds the lock, with nothing
  // to tell us when; it is asked again every 50 ms.
  std::optional<std::expected<ClaimOutcome, std::string>> outcome;
  const bool settled = qv::pollUntil(
      [&] {
        auto lock = try_lock(dir);
        if (!lock) {
          outcome = std::unexpected(lock.error());
        } else if (*lock >= 0) {
          int listen_fd = bind_socket(dir);
          if (listen_fd < 0) {
            ::close(*lock);
            outcome = std::unexpected("cannot listen on the instance socket");
          } else {
            outcome = ClaimOutcome(
                std::unique_ptr<InstanceLock>(new InstanceLock(dir, *lock, listen_fd)));
          }
        } else if (hand_over(dir, mine)) {
          outcome = ClaimOutcome(HandedOver{});
        }
        return outcome.has_value();
      },
      std::chrono::steady_clock::now() + patience,
      qv::PollPause{std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
  if (!settled) return std::unexpected(kInstanceNotAnswering);
  return std::move(*outcome);
}

}  // namespace qv::desktop
