#include "testing/engine_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

#include "base/build_config.h"
#include "base/files.h"
#include "base/machine_env.h"

namespace qv::testing {

bool LineReader::fill(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(left.count()));
  if (rc <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    ended_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> LineReader::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (std::chrono::steady_clock::now() >= deadline || !fill(deadline)) {
      if (std::chrono::steady_clock::now() >= deadline || ended_) return std::nullopt;
    }
  }
}

bool LineReader::quietFor(std::chrono::milliseconds time) {
  if (!buffer_.empty()) return false;
  auto deadline = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fill(deadline)) return false;
    if (ended_) return true;
  }
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

EngineProcess EngineProcess::start(const std::string& program, std::vector<std::string> args,
                                   std::vector<std::string> extraEnv) {
  // A test that closes its end of a pipe must see a failed write, not die.
  ::signal(SIGPIPE, SIG_IGN);
  EngineProcess p;
  for (const auto& e : extraEnv)
    if (e.starts_with("RELAY_HOME=")) p.homePath_ = e.substr(11);
  if (p.homePath_.empty()) {
    p.home_ = std::make_unique<TempDir>();
    p.homePath_ = p.home_->path();
    extraEnv.push_back("RELAY_HOME=" + p.homePath_);
  }
  // An engine that no test gave a relay of its own talks to nobody, never to
  // whatever serves the build's fixed test origin on this machine.
  const std::string originEnv = build::kTestOriginEnv;
  if (!originEnv.empty() && std::getenv(originEnv.c_str()) == nullptr)
    extraEnv.push_back(originEnv + "=" + deadTestOrigin());
  std::vector<std::string> env;
  auto overridden = [&](std::string_view entry) {
    for (const auto& e : extraEnv)
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(e).substr(0, e.find('=') + 1))
        return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  for (auto& e : extraEnv) env.push_back(std::move(e));

  SpawnOptions options;
  options.argv.push_back(program);
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.env = std::move(env);
  options.pipeStdin = options.pipeStdout = options.pipeStderr = true;
  auto child = Subprocess::spawn(options);
  if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error().message());
  p.child_ = std::make_unique<Subprocess>(std::move(*child));
  p.out_ = std::make_unique<LineReader>(p.child_->stdoutFd());
  return p;
}

EngineProcess::~EngineProcess() = default;

bool EngineProcess::send(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  return sendRaw(bytes);
}

bool EngineProcess::sendRaw(std::string_view bytes) { return writeAll(child_->stdinFd(), bytes); }

std::string EngineProcess::stderrText() {
  std::string text;
  LineReader err(child_->stderrFd());
  while (auto line = err.readLine(200ms)) text += *line + "\n";
  return text;
}

void EngineProcess::closeOutput() {
  out_.reset();
  child_->closeStdout();
}

std::optional<int> EngineProcess::waitExit(std::chrono::milliseconds timeout) {
  auto st = child_->wait(timeout);
  if (!st) return std::nullopt;
  if (WIFEXITED(*st)) return WEXITSTATUS(*st);
  return 128 + WTERMSIG(*st);
}

PortLock::PortLock() {
  // The lock lives in a folder other users share: it is opened as a file of
  // this user's own, never through a link and never cut short, and one that
  // is not (another user's file that they may hold locked forever) fails
  // the test with the reason rather than hang it.
  const std::string path = processMachineEnv().tempDir + "/quorvantix-ports.lock";
  fd_ = openPrivateAppend(path);
  if (fd_ < 0)
    throw std::runtime_error(errnoText("open", path, errno) +
                             " (the port lock must be a plain file of this user; remove it)");
  ::flock(fd_, LOCK_EX);
}

PortLock::~PortLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string deadTestOrigin() {
  // Bound and never listening: a connection is refused at once, and no other
  // program can take the port while this process holds it.
  static const int port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot reserve a loopback port");
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return "http://127.0.0.1:" + std::to_string(port);
}

bool portTaken(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return taken;
}

}  // namespace qv::testing
