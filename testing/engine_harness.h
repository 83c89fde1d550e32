// What engine tests share: a temporary folder that removes itself, a line
// reader with a time-out over a pipe, and the built engine started as a
// child with piped standard streams and a temporary RELAY_HOME.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "testing/test_files.h"

namespace qv::testing {

using namespace std::chrono_literals;

// How long a test waits for a line or an exit it expects before it fails.
// Only a failing test waits this long, so it is generous: an engine built
// with the sanitizers on a loaded machine can take seconds to start.
inline constexpr std::chrono::milliseconds kPatience = 30s;

// Reads "\n"-terminated lines from a file descriptor it does not own.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its "\n", or nothing when the time ran out or the
  // stream ended first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kPatience);
  // True when no byte arrives within the time.
  bool quietFor(std::chrono::milliseconds time);
  // True once the writer has closed the stream.
  bool ended() const { return ended_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// Writes all bytes to a file descriptor; false when the write failed.
bool writeAll(int fd, std::string_view bytes);

// The built quorvantix-engine running as a child.
class EngineProcess {
 public:
  // Starts the program with the arguments, RELAY_HOME set to a fresh
  // temporary folder, and the extra NAME=value entries in its environment in
  // place of any of this process's. A RELAY_HOME among them names the home
  // instead (one that an earlier engine used), which the test then owns.
  // Unless this process names a test origin, the engine gets deadTestOrigin().
  static EngineProcess start(const std::string& program, std::vector<std::string> args = {},
                             std::vector<std::string> extraEnv = {});

  EngineProcess(EngineProcess&&) = default;
  ~EngineProcess();

  const std::string& home() const { return homePath_; }
  bool send(std::string_view line);  // adds the "\n"
  bool sendRaw(std::string_view bytes);
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kPatience) {
    return out_->readLine(timeout);
  }
  bool quietFor(std::chrono::milliseconds time) { return out_->quietFor(time); }
  // Everything the engine wrote on its standard error so far (after it ended).
  std::string stderrText();
  void closeInput() { child_->closeStdin(); }
  // Closes our end of the engine's standard output, as a peer that went away.
  void closeOutput();
  // Sends the signal to the engine (its own process group).
  void kill(int signal) { child_->kill(signal); }
  // The exit status, or nothing when it did not end in time.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = kPatience);

 private:
  EngineProcess() = default;
  std::unique_ptr<TempDir> home_;
  std::string homePath_;
  std::unique_ptr<Subprocess> child_;
  std::unique_ptr<LineReader> out_;
};

// The few tests whose subject is one of the product's fixed loopback ports
// (the demo's test origin, the website's probe) take their turn under this
// lock, in this checkout or another one on the same machine. Every other
// test serves ports the system picks. A lock file that is a link or not
// this user's own is refused with std::runtime_error.
class PortLock {
 public:
  PortLock();
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int fd_;
};

// A loopback origin that refuses every connection while this process runs.
std::string deadTestOrigin();

// Whether another program already listens on the loopback port.
bool portTaken(int port);

}  // namespace qv::testing
