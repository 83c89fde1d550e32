// The engine process: the desktop shell's only link to quorvantix-engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/result.h"
#include "event_sink.h"
#include "protocol/request_keys.h"

namespace qv::desktop {

class Engine;

// What the window commands need of the engine process; Engine is the real
// link to it.
class EngineLink {
 public:
  virtual ~EngineLink() = default;
  // A copy of the mirrored state object.
  virtual nlohmann::json state() const = 0;
  // Sends a request (without `id`) and waits for the reply: the mirrored
  // state, or the error text.
  virtual Result<nlohmann::json> request(nlohmann::json payload) = 0;
};

// Messages Engine reports to the page and to its callers.
inline constexpr char kMsgEngineNotFound[] = "找不到客户端服务，请重新安装Quorvantix。";
inline constexpr char kMsgEngineNotStarted[] = "客户端服务没能启动，请重新安装或联系客服。";
inline constexpr char kMsgEngineStopped[] =
    "客户端服务已停止。请关闭Quorvantix后重新打开；未完成的操作不会自动重试。";
inline constexpr char kMsgEngineUnavailable[] = "客户端服务不可用，请关闭后重新打开。";
inline constexpr char kMsgRequestInvalid[] = "请求无效";
inline constexpr char kMsgRequestTooLong[] = "操作内容过长，请缩短后再试";
inline constexpr char kMsgNoAnswer[] = "操作没有完成，请检查助手状态后再试。";

// The engine's limit on one request line (protocol/request.json) and the
// shell's on one engine line, newline included.
using protocol::kMaxRequestLine;
inline constexpr std::size_t kMaxEngineLine = 524288;

// Settings of one Engine. The defaults are the product's; tests shorten the
// waits and point `program` at a stand-in engine.
struct EngineOptions {
  // The engine program. Empty: `quorvantix-engine` in the directory of this
  // process's own executable.
  std::string program;
  std::chrono::milliseconds replyTimeout{std::chrono::seconds(720)};
  int stopPolls = 40;
  std::chrono::milliseconds stopPollInterval{50};
  // The local probe. bindProbe returns a listening socket or -1 (the port is
  // taken); startProbe receives the Engine and the socket, or -1 when the
  // port was taken, after the engine has started and owns the socket from
  // then on. The
  // thread it returns, if any, must end once the Engine stops running; the
  // Engine joins it in stop(). Either may be empty.
  std::function<int()> bindProbe;
  std::function<std::jthread(std::shared_ptr<Engine>, int)> startProbe;
};

// One per application run. Owns the engine child, its reader thread and the
// probe's thread, mirrors its state object (stamped with `revision` and
// `engineReady`), matches reply lines to waiting requests and reports
// failures to the page through the sink. Destroying it stops the engine.
class Engine : public EngineLink, public std::enable_shared_from_this<Engine> {
 public:
  // Creates the link with the initial state object; starts nothing.
  static std::shared_ptr<Engine> create(std::shared_ptr<EventSink> sink,
                                        EngineOptions options = {});
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Binds the probe, starts the engine and the reader thread. Failures are
  // recorded in the mirrored state through fail(). Call once per run.
  void start();

  // A copy of the mirrored state object.
  nlohmann::json state() const override;

  // Sends one request (a JSON object without `id`) and waits for its reply.
  // Returns the mirrored state after the reply, or the error text. Blocks the
  // calling thread; never call it on the main loop.
  Result<nlohmann::json> request(nlohmann::json payload) override;

  // Marks the engine failed with `message`: not ready, `engineError` set,
  // every waiting request answered with the message.
  void fail(const std::string& message);

  // Closes the engine's input, gives it stopPolls × stopPollInterval to end
  // and then kills it; returns once the reader and probe threads have ended.
  // A second call returns at once.
  void stop();

  bool running() const { return running_.load(); }
  bool ready() const { return ready_.load(); }

  // The engine program a default Engine starts, or nothing when the path of
  // this executable cannot be determined.
  static std::optional<std::string> defaultProgram();

 private:
  using Slot = std::promise<Result<nlohmann::json>>;

  Engine(std::shared_ptr<EventSink> sink, EngineOptions options);
  void readerLoop(int fd);
  // Handles one complete line; returns false when reading must stop.
  bool handleLine(const std::string& line);

  std::shared_ptr<EventSink> sink_;
  EngineOptions options_;

  mutable std::mutex stateMu_;
  nlohmann::json state_;
  std::timed_mutex stdinMu_;
  int stdin_ = -1;
  std::mutex childMu_;
  std::optional<Subprocess> child_;
  // Set once the child is reaped: the reader ends when no more bytes come,
  // even when a descendant of the engine still holds the pipe open.
  std::atomic<bool> reaped_{false};
  std::mutex threadsMu_;
  std::thread reader_;
  std::jthread probe_;
  std::mutex pendingMu_;
  std::map<std::string, Slot> pending_;

  std::atomic<std::uint64_t> nextId_{1};
  std::atomic<std::uint64_t> revision_{1};
  std::atomic<bool> running_{false};
  std::atomic<bool> ready_{false};
};

// The state object Engine shows before the engine's first state line.
nlohmann::json initialState();

}  // namespace qv::desktop
