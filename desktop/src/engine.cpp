#include "engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "base/machine_env.h"
#include "base/test_settings.h"

extern char** environ;

namespace qv::desktop {

using nlohmann::json;

json initialState() {
  return {{"authorized", false},         {"engineReady", false}, {"os", "macos"},
          {"statuses", json::array()},   {"support", false},     {"version", qv::build::kVersion},
          {"view", {{"screen", "home"}}}};
}

std::optional<std::string> Engine::defaultProgram() {
  auto program = besideRunningProgram("quorvantix-engine");
  if (!program) return std::nullopt;
  return *program;
}

std::shared_ptr<Engine> Engine::create(std::shared_ptr<EventSink> sink, EngineOptions options) {
  return std::shared_ptr<Engine>(new Engine(std::move(sink), std::move(options)));
}

Engine::Engine(std::shared_ptr<EventSink> sink, EngineOptions options)
    : sink_(std::move(sink)), options_(std::move(options)), state_(initialState()) {}

Engine::~Engine() {
  // Neither the reader nor the probe holds a reference, so they are ended
  // here at the latest.
  stop();
}

namespace {

// Writes all of `data` to `fd`, retrying on interruption.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void Engine::start() {
  // A dead engine must surface as a failed write, not as a signal that ends
  // the whole application.
  ::signal(SIGPIPE, SIG_IGN);

  int probe = options_.bindProbe ? options_.bindProbe() : -1;
  auto closeProbe = [&] {
    if (probe >= 0) ::close(probe);
  };

  std::string program = options_.program;
  if (program.empty()) {
    auto found = defaultProgram();
    if (!found) {
      fail(kMsgEngineNotFound);
      closeProbe();
      return;
    }
    program = *found;
  }

  // The engine gets the shell's environment; its error output goes to
  // /dev/null. It stays in the shell's process group, so a terminal's Ctrl-C
  // reaches both.
  SpawnOptions spawn;
  spawn.argv = {program};
  spawn.searchPath = qv::processMachineEnv().path;
  // In a development build the engine serves the test origin this shell
  // settled on, whatever the variable said.
  if (qv::build::kTestOriginEnv[0] != '\0') {
    const std::string prefix = std::string(qv::build::kTestOriginEnv) + "=";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
    env.push_back(prefix + qv::build::testOrigin());
    spawn.env = std::move(env);
  }
  spawn.pipeStdin = true;
  spawn.pipeStdout = true;
  spawn.newProcessGroup = false;
  auto child = Subprocess::spawn(spawn);
  if (!child) {
    fail(kMsgEngineNotStarted);
    closeProbe();
    return;
  }
  const int output = child->releaseStdout();
  {
    std::lock_guard lock(stdinMu_);
    stdin_ = child->releaseStdin();
  }
  {
    std::lock_guard lock(childMu_);
    child_ = std::move(*child);
  }
  running_ = true;

  if (probe >= 0) {
    int flags = ::fcntl(probe, F_GETFL);
    if (flags >= 0) ::fcntl(probe, F_SETFL, flags | O_NONBLOCK);
  }
  // A port another program held leaves no listener here; the probe's thread
  // still starts, to bind the port itself once it is free.
  if (options_.startProbe && (probe >= 0 || options_.bindProbe)) {
    std::lock_guard lock(threadsMu_);
    probe_ = options_.startProbe(shared_from_this(), probe);
  } else {
    closeProbe();
  }

  std::lock_guard lock(threadsMu_);
  reader_ = std::thread([this, output] { readerLoop(output); });
}

void Engine::readerLoop(int fd) {
  std::vector<char> buffer(8192);
  std::size_t begin = 0, end = 0;
  std::string line;
  for (;;) {
    // Collect one line, at most kMaxEngineLine bytes with its newline.
    bool complete = false;
    bool stop = false;
    while (!complete && !stop) {
      if (begin == end) {
        pollfd wait{fd, POLLIN, 0};
        int ready = ::poll(&wait, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          if (reaped_) {
            stop = true;
            break;
          }
          continue;
        }
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          stop = true;
          break;
        }
        begin = 0;
        end = static_cast<std::size_t>(n);
      }
      const char* start = buffer.data() + begin;
      const void* nl = std::memchr(start, '\n', end - begin);
      std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : end - begin;
      if (line.size() + take > kMaxEngineLine) {
        stop = true;
        break;
      }
      line.append(start, take);
      begin += take;
      complete = nl != nullptr;
    }
    if (stop || !handleLine(line)) break;
    line.clear();
  }
  running_ = false;
  fail(kMsgEngineStopped);
  ::close(fd);
}

bool Engine::handleLine(const std::string& line) {
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded()) return false;
  if (!value.is_object()) return true;

  if (auto it = value.find("state"); it != value.end() && it->is_object()) {
    json stamped = *it;
    stamped["revision"] = revision_.fetch_add(1);
    stamped["engineReady"] = true;
    {
      std::lock_guard lock(stateMu_);
      state_ = stamped;
    }
    ready_ = true;
    sink_->emit("desktop_progress", std::move(stamped));
  }

  if (auto it = value.find("id"); it != value.end() && it->is_string()) {
    std::lock_guard lock(pendingMu_);
    auto slot = pending_.find(it->get<std::string>());
    if (slot != pending_.end()) {
      auto error = value.find("error");
      if (error != value.end() && error->is_string() && !error->get<std::string>().empty())
        slot->second.set_value(std::unexpected(Error(error->get<std::string>())));
      else
        slot->second.set_value(state());
      pending_.erase(slot);
    }
  }
  return true;
}

json Engine::state() const {
  std::lock_guard lock(stateMu_);
  return state_;
}

Result<json> Engine::request(json payload) {
  if (!running_) return qv::fail(kMsgEngineUnavailable);
  if (!payload.is_object()) return qv::fail(kMsgRequestInvalid);
  const std::string id = std::to_string(nextId_.fetch_add(1));
  payload["id"] = id;

  // The line is built before the request is registered, so a request that
  // cannot be sent never leaves an entry behind.
  std::string line;
  try {
    line = payload.dump();
  } catch (const json::exception&) {
    return qv::fail(kMsgRequestInvalid);
  }
  line.push_back('\n');
  if (line.size() > kMaxRequestLine) return qv::fail(kMsgRequestTooLong);

  std::future<Result<json>> reply;
  {
    std::lock_guard lock(pendingMu_);
    // The reader clears `running` before it fails the waiting requests, so a
    // request registered after that failure would wait for nothing.
    if (!running_) return qv::fail(kMsgEngineUnavailable);
    Slot slot;
    reply = slot.get_future();
    pending_.emplace(id, std::move(slot));
  }
  auto forget = [&] {
    std::lock_guard lock(pendingMu_);
    pending_.erase(id);
  };

  bool written = false;
  {
    std::lock_guard lock(stdinMu_);
    written = stdin_ >= 0 && writeAll(stdin_, line.data(), line.size());
  }
  if (!written) {
    forget();
    return qv::fail(kMsgEngineUnavailable);
  }

  if (reply.wait_for(options_.replyTimeout) != std::future_status::ready) {
    forget();
    return qv::fail(kMsgNoAnswer);
  }
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return qv::fail(kMsgNoAnswer);
  }
}

void Engine::fail(const std::string& message) {
  ready_ = false;
  {
    std::lock_guard lock(stateMu_);
    state_["revision"] = revision_.fetch_add(1);
    state_["engineReady"] = false;
    state_["engineError"] = message;
    // The sink only queues the event, so holding the lock here keeps the
    // order of events equal to the order of stamps without waiting on the page.
    sink_->emit("desktop_progress", state_);
  }
  std::lock_guard lock(pendingMu_);
  for (auto& [id, slot] : pending_) slot.set_value(std::unexpected(Error(message)));
  pending_.clear();
}

void Engine::stop() {
  running_ = false;
  const auto grace = options_.stopPollInterval * options_.stopPolls;
  auto closeStdin = [this] {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  };
  // A request may be stuck writing to an engine that no longer reads its
  // input. Exit must not wait for it: after the grace period the child is
  // killed, which ends that write, and the input is closed afterwards.
  std::unique_lock input(stdinMu_, std::defer_lock);
  const bool inputClosed = input.try_lock_for(grace);
  if (inputClosed) {
    closeStdin();
    input.unlock();
  }
  {
    std::lock_guard lock(childMu_);
    if (child_) {
      // Without its input closed the engine cannot end by itself, and the
      // grace period has already passed.
      const bool ended = inputClosed && child_->wait(grace).has_value();
      if (!ended) {
        child_->kill(SIGKILL);
        (void)child_->wait();  // reaps it; the status is of no use here
      }
      child_.reset();
      reaped_ = true;
    }
  }
  if (!inputClosed) {
    input.lock();
    closeStdin();
  }
  // The reader ends at the pipe's end (or, once the child is reaped, when
  // nothing more arrives); the probe once running() is false.
  std::lock_guard lock(threadsMu_);
  if (reader_.joinable()) reader_.join();
  if (probe_.joinable()) probe_.join();
}

}  // namespace qv::desktop
