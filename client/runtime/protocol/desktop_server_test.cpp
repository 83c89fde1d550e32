// The protocol server in this process, over real pipes, with a dispatcher
// the test controls: worker actions that block until released.
#include "runtime/protocol/desktop_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "base/json.h"
#include "runtime/platform/machine.h"
#include "testing/engine_harness.h"

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;
using qv::testing::LineReader;
using qv::testing::writeAll;

// Holds every "slow" action until released; counts how many have started.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;

  void pass() {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool waitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class ServedApp {
 public:
  explicit ServedApp(ServeOptions options = {}, Env env = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    inWrite_ = in[1];
    outRead_ = out[0];
    env.Origin = "https://relay.example";
    app = newApp(env, std::make_shared<const Machine>(readMachine()));
    reader = std::make_unique<LineReader>(outRead_);
    done_ = std::async(std::launch::async, [this, options, inRead = in[0], outWrite = out[1]] {
      Status s = ServeDesktop(app, inRead, outWrite, options);
      ::close(inRead);
      return s;
    });
  }
  ~ServedApp() {
    closeInput();
    if (done_.valid()) done_.wait();
    ::close(outRead_);
  }

  void send(const std::string& line) { ASSERT_TRUE(writeAll(inWrite_, line + "\n")); }
  // Bytes as they are, any number of lines at once.
  void sendRaw(const std::string& bytes) { EXPECT_TRUE(writeAll(inWrite_, bytes)); }
  void closeInput() {
    if (inWrite_ >= 0) ::close(inWrite_);
    inWrite_ = -1;
  }
  // The next line that carries an id or an error; pushed state lines are skipped.
  Json nextReply(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = reader->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      auto j = parseJson(*line);
      EXPECT_TRUE(j.has_value()) << *line;
      if (j && (j->contains("id") || j->contains("error"))) return *j;
    }
    ADD_FAILURE() << "no reply in time";
    return Json();
  }
  // Waits until serving has returned.
  std::optional<Status> finished(std::chrono::milliseconds timeout) {
    if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

  std::shared_ptr<App> app;
  std::unique_ptr<LineReader> reader;

 private:
  int inWrite_ = -1;
  int outRead_ = -1;
  std::future<Status> done_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("RELAY_HOME", home_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("RELAY_HOME"); }
  qv::testing::TempDir home_;
};

ServeOptions gated(Gate& gate) {
  ServeOptions options;
  options.action = [&gate](App&, DesktopRequest& r) -> Status {
    if (r.action == "slow") gate.pass();
    if (r.action == "boom") return fail("出错了 <x>");
    return ok();
  };
  return options;
}

TEST_F(ServerTest, FullQueueIsRefusedWhileStateAndReadsAreAnswered) {
  Gate gate;
  ServedApp served(gated(gate));
  served.send(R"({"id":"busy","action":"slow"})");
  ASSERT_TRUE(gate.waitStarted(1));
  for (int i = 1; i <= 8; ++i)
    served.send(R"({"id":"q)" + std::to_string(i) + R"(","action":"slow"})");
  served.send(R"({"id":"ninth","action":"slow"})");
  Json refused = served.nextReply(1s);
  EXPECT_EQ(refused, Json::parse(R"({"id":"ninth","error":"操作正在进行，请稍后再试"})"));

  served.send(R"({"id":"st","action":"state"})");
  Json state = served.nextReply(1s);
  EXPECT_EQ(jsonString(state, "id"), "st");
  EXPECT_TRUE(state.contains("state"));

  served.send(R"({"id":"read","action":"mcp-list","agent":"claude"})");
  Json read = served.nextReply(1s);
  EXPECT_EQ(jsonString(read, "id"), "read");
  EXPECT_FALSE(read.contains("error"));

  served.send(R"({"id":"c","action":"cancel-install"})");
  EXPECT_EQ(jsonString(served.nextReply(1s), "id"), "c");
  // A word that is no agent cancels nothing.
  served.send(R"({"id":"g","action":"cancel-install","agent":"gemini"})");
  EXPECT_EQ(served.nextReply(1s), Json::parse(R"({"id":"g","error":"应用无效"})"));

  // Released, the worker answers the busy request and the queue in order.
  gate.release();
  EXPECT_EQ(jsonString(served.nextReply(), "id"), "busy");
  for (int i = 1; i <= 8; ++i)
    EXPECT_EQ(jsonString(served.nextReply(), "id"), "q" + std::to_string(i));
}

// Requests that come together are answered together, and still in order:
// the replies the reader gives itself go out before it waits for more input
// (the input stays open here) and before a later request goes to the worker,
// so the worker's reply never overtakes them.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInTheirOrder) {
  Gate gate;
  ServedApp served(gated(gate));
  auto state = [](const std::string& id) {
    return R"({"id":")" + id + R"(","action":"state"})" + "\n";
  };
  std::string batch;
  // More replies than the reader gathers before it writes them out.
  for (int i = 0; i < 60; ++i) batch += state("s" + std::to_string(i));
  batch += "not a request\n";
  batch += R"({"id":"w","action":"boom"})"
           "\n";
  for (int i = 60; i < 70; ++i) batch += state("s" + std::to_string(i));
  served.sendRaw(batch);

  for (int i = 0; i < 60; ++i) {
    Json reply = served.nextReply();
    ASSERT_EQ(jsonString(reply, "id"), "s" + std::to_string(i));
    EXPECT_TRUE(reply.contains("state"));
  }
  Json refused = served.nextReply();
  EXPECT_EQ(jsonString(refused, "id"), "");
  EXPECT_TRUE(refused.contains("error"));
  // The worker's reply and the later states may come in either order; the
  // states keep theirs.
  std::vector<std::string> later;
  bool worker = false;
  for (int i = 0; i < 11; ++i) {
    Json reply = served.nextReply();
    if (jsonString(reply, "id") == "w") {
      worker = true;
      EXPECT_EQ(jsonString(reply, "error"), "出错了 <x>");
    } else {
      later.push_back(jsonString(reply, "id"));
    }
  }
  EXPECT_TRUE(worker);
  std::vector<std::string> expected;
  for (int i = 60; i < 70; ++i) expected.push_back("s" + std::to_string(i));
  EXPECT_EQ(later, expected);
}

// A flood of reads runs on a few workers: state is answered while every
// worker is held, the reads beyond the queue are refused with their ids, and
// the process does not start a thread per read.
TEST_F(ServerTest, ReadFloodWaitsInABoundedQueue) {
  Gate gate;
  ServeOptions options = gated(gate);
  options.action = [&gate](App&, DesktopRequest& r) -> Status {
    if (r.action == "usage-load") gate.pass();
    return ok();
  };
  options.readWorkers = 3;
  options.readQueueCapacity = 10;
  ServedApp served(options);
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  };
  std::string flood;
  for (int i = 0; i < 3000; ++i)
    flood += R"({"id":"u)" + std::to_string(i) +
             R"(","action":"usage-load"})"
             "\n";
  flood += R"({"id":"st","action":"state"})"
           "\n";
  // Sent from a thread of its own: the replies fill the output pipe while
  // the lines are still being written.
  std::thread sender([&] { served.sendRaw(flood); });
  ASSERT_TRUE(gate.waitStarted(3));

  // Everything but the 3 running and the 10 queued is refused before state.
  std::set<std::string> refused;
  Json reply;
  for (;;) {
    reply = served.nextReply(5s);
    if (jsonString(reply, "id") == "st" || reply.is_null()) break;
    EXPECT_EQ(jsonString(reply, "error"), "操作正在进行，请稍后再试");
    refused.insert(jsonString(reply, "id"));
  }
  EXPECT_TRUE(reply.contains("state"));
  EXPECT_EQ(refused.size(), 3000u - 13u);
  EXPECT_LT(threads(), 40u);

  gate.release();
  std::set<std::string> answered;
  for (int i = 0; i < 13; ++i) {
    Json r = served.nextReply();
    EXPECT_FALSE(r.contains("error")) << r.dump();
    answered.insert(jsonString(r, "id"));
  }
  EXPECT_EQ(answered.size(), 13u);
  for (const auto& id : answered) EXPECT_FALSE(refused.contains(id)) << id;
  sender.join();
}

TEST_F(ServerTest, WorkerErrorBecomesTheErrorView) {
  Gate gate;
  ServedApp served(gated(gate));
  served.send(R"({"id":"b","action":"boom","agent":"codex"})");
  Json reply = served.nextReply();
  EXPECT_EQ(jsonString(reply, "error"), "出错了 <x>");
  EXPECT_EQ(reply["state"]["view"],
            Json::parse(R"({"screen":"error","agent":"codex","line":"出错了 <x>",)"
                        R"("button":"返回首页","action":"home"})"));
}

TEST_F(ServerTest, ChangesArePushedWithinTheIntervalAndIdlePushesNothing) {
  Gate gate;
  ServedApp served(gated(gate));
  // Start-up: initial line, pusher's first tick, the refresh's reply.
  ASSERT_TRUE(served.reader->readLine());
  while (!served.reader->quietFor(500ms)) ASSERT_TRUE(served.reader->readLine());

  View v = views::home();
  v.notice = "changed";
  auto changedAt = std::chrono::steady_clock::now();
  served.app->show(v);
  auto line = served.reader->readLine(1s);
  ASSERT_TRUE(line);
  // One tick is 200 ms; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - changedAt, 400ms);
  auto j = parseJson(*line);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->contains("id"));
  EXPECT_EQ((*j)["state"]["view"]["notice"], "changed");
  EXPECT_TRUE(served.reader->quietFor(700ms));

  // A reply does not count as a push: the pusher still reports the next change.
  served.send(R"({"id":"s","action":"state"})");
  EXPECT_EQ(jsonString(served.nextReply(), "id"), "s");
  served.app->show(views::home());
  auto again = served.reader->readLine(1s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(parseJson(*again)->contains("id"));
}

TEST_F(ServerTest, ShutdownCancelsInstallsAndWaitsOnlyTheSharedTime) {
  Gate gate;
  ServeOptions options = gated(gate);
  options.shutdownWait = 400ms;
  ServedApp served(options);
  std::atomic<int> cancelled = 0;
  for (const char* agent : {"claude", "codex"}) {
    auto task = std::make_shared<DesktopInstallation>();
    task->cancel = [&cancelled] { ++cancelled; };
    task->state.agent = agent;
    task->state.line = "正在安装……";
    task->state.busy = true;
    served.app->partsForTesting().installs.putTaskForTesting(core::parseAgent(agent).value(), task);
  }
  ASSERT_TRUE(served.reader->readLine());
  auto start = std::chrono::steady_clock::now();
  served.closeInput();
  auto result = served.finished(3s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(cancelled, 2);
  // Two tasks that never finish share one wait, not one each.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 750ms);
  for (const auto& task : served.app->partsForTesting().installs.snapshot())
    EXPECT_EQ(task.line, "正在取消，已安装的组件会保留……");
}

// An allocation that fails, in a handler or while the state object is
// built for a reply or a push, costs that one answer: the request still gets
// its reply, and the engine serves the next request with its state.
TEST_F(ServerTest, AFailedAllocationCostsOneAnswerNotTheEngine) {
  std::atomic<bool> starved{false};
  Env env;
  env.ToolSnapshot = [&starved]() -> std::vector<ToolStatus> {
    if (starved) throw std::bad_alloc();
    return {};
  };
  ServeOptions options;
  options.action = [&starved](App&, DesktopRequest& r) -> Status {
    if (r.action == "starve") starved = true;
    if (r.action == "starve" || r.action == "throw") throw std::bad_alloc();
    return ok();
  };
  ServedApp served(options, env);
  struct Case {
    std::string action;
    bool stateBuilds;
  };
  for (const Case& c : {Case{"throw", true}, Case{"starve", false}}) {
    SCOPED_TRACE(c.action);
    served.send(R"({"id":")" + c.action + R"(","action":")" + c.action + R"("})");
    Json reply = served.nextReply();
    EXPECT_EQ(jsonString(reply, "id"), c.action);
    EXPECT_NE(jsonString(reply, "error"), "");
    EXPECT_EQ(reply.contains("state"), c.stateBuilds);
  }
  // Memory is back: the next request is answered with its state.
  starved = false;
  served.send(R"({"id":"after","action":"state"})");
  Json after = served.nextReply();
  EXPECT_EQ(jsonString(after, "id"), "after");
  EXPECT_TRUE(after.contains("state"));
}

}  // namespace
}  // namespace qv::runtime
