#include "engine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/test_files.h"

namespace qv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records every event; tests wait for a condition on what arrived.
class RecordingSink : public EventSink {
 public:
  void emit(const std::string& event, json payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, std::move(payload)});
    cv_.notify_all();
  }
  std::vector<json> payloads() {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (auto& [e, p] : events_) out.push_back(p);
    return out;
  }
  // Waits until an emitted state satisfies `pred`.
  bool waitFor(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& [e, p] : events_)
        if (e == "desktop_progress" && pred(p)) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
};

bool hasError(const json& s) { return s.contains("engineError"); }

// A temporary folder with the fake engine's control files.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = dir_ / "requests.log"; }
  void TearDown() override {
    if (engine_) engine_->stop();
    unsetenv("QV_FAKE_ENGINE");
  }

  // Starts an Engine on the fake engine configured with `cfg` (plus the log).
  std::shared_ptr<Engine> startFake(json cfg, EngineOptions options = {}) {
    cfg["log"] = log_.string();
    setenv("QV_FAKE_ENGINE", cfg.dump().c_str(), 1);
    options.program = QV_FAKE_ENGINE_PATH;
    engine_ = Engine::create(sink_, std::move(options));
    engine_->start();
    return engine_;
  }

  // Writes raw engine output for the fake to send at start.
  std::string outFile(const std::string& bytes) {
    auto path = dir_ / "out.bin";
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::vector<std::string> loggedLines() {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  ::qv::testing::TempDir scratch_{"qv-engine-test"};
  fs::path dir_ = scratch_.path();
  fs::path log_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<Engine> engine_;
};

TEST_F(EngineTest, InitialStateBeforeStart) {
  auto engine = Engine::create(sink_);
  json s = engine->state();
  EXPECT_EQ(s, json::parse(R"({"authorized":false,"engineReady":false,"os":"macos","statuses":[],
      "support":false,"version":"0.2.0-beta.14","view":{"screen":"home"}})"));
  EXPECT_FALSE(engine->running());
  auto r = engine->request({{"action", "home"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kMsgEngineUnavailable);
}

TEST_F(EngineTest, RevisionsAreSharedByStatesAndFailures) {
  auto engine = startFake({});
  ASSERT_TRUE(sink_->waitFor([](const json& s) { return s.value("engineReady", false); }));
  json first = engine->state();
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["qq"], "10000000");
  EXPECT_TRUE(engine->ready());

  // A reply that carries a state stores and emits it before it answers.
  auto r = engine->request({{"action", "refresh"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["revision"], 2);
  EXPECT_EQ((*r)["lastAction"], "refresh");
  EXPECT_TRUE(sink_->waitFor([](const json& s) { return s.value("revision", 0) == 2; }));

  // Stopping ends the output; the failure takes the next revision and keeps
  // the rest of the last state.
  engine->stop();
  ASSERT_TRUE(sink_->waitFor(hasError));
  json failed = engine->state();
  EXPECT_EQ(failed["revision"], 3);
  EXPECT_EQ(failed["engineReady"], false);
  EXPECT_EQ(failed["engineError"], kMsgEngineStopped);
  EXPECT_EQ(failed["lastAction"], "refresh");
  EXPECT_FALSE(engine->ready());
  EXPECT_EQ(loggedLines().back(), "EOF");

  auto late = engine->request({{"action", "home"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), kMsgEngineUnavailable);
  engine->stop();  // a second stop finds nothing to do
}

TEST_F(EngineTest, ReplyOutcomes) {
  struct Case {
    const char* name;
    json cfg;
    std::string action;
    std::optional<std::string> error;  // nothing: success
  };
  const Case cases[] = {
      {"error text is passed on", {{"errors", {{"connect", "连接失败"}}}}, "connect", "连接失败"},
      {"empty error is success", {{"errors", {{"connect", ""}}}}, "connect", std::nullopt},
      {"id alone answers with the mirror", {{"noState", true}}, "home", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = startFake(c.cfg);
    auto r = engine->request({{"action", c.action}});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->is_object());
      EXPECT_EQ(*r, engine->state());
    }
    engine->stop();
  }
}

TEST_F(EngineTest, RequestLinesCarryIdsAndSortedKeys) {
  auto engine = startFake({});
  json payload = {{"workDir", ""},  {"action", "home"}, {"agent", ""},   {"confirm", false},
                  {"promptId", ""}, {"name", "名字"},   {"content", ""}, {"mcp", nullptr},
                  {"skillDir", ""}, {"skillZip", ""},   {"tier", ""},    {"model", ""},
                  {"mode", ""},     {"range", ""},      {"id", "999"}};
  ASSERT_TRUE(engine->request(payload));
  ASSERT_TRUE(engine->request({{"action", "refresh"}}));
  engine->stop();
  auto lines = loggedLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"action":"home","agent":"","confirm":false,"content":"","id":"1","mcp":null,"mode":"",)"
      R"("model":"","name":"名字","promptId":"","range":"","skillDir":"","skillZip":"","tier":"","workDir":""})");
  EXPECT_EQ(lines[1], R"({"action":"refresh","id":"2"})");
}

TEST_F(EngineTest, RefusedRequestsLeaveNothingPending) {
  auto engine = startFake({});
  // Over-long line: refused before the engine sees it, though it used an id.
  json big = {{"action", "prompt-save"}, {"content", std::string(65536, 'x')}};
  auto r = engine->request(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kMsgRequestTooLong);
  // Text that is not UTF-8 cannot be serialised.
  auto bad = engine->request({{"action", "home"}, {"name", std::string("\xff\xfe")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kMsgRequestInvalid);
  // A line of exactly the limit, newline included, goes through.
  std::string prefix = R"({"action":"prompt-save","content":"")";
  json exact = {{"action", "prompt-save"}, {"content", ""}};
  std::size_t room =
      kMaxRequestLine - (exact.dump().size() + std::string(R"(,"id":"3")").size() + 1);
  exact["content"] = std::string(room, 'y');
  ASSERT_TRUE(engine->request(exact));
  engine->stop();
  auto lines = loggedLines();
  ASSERT_EQ(lines.size(), 2u);  // the exact line and EOF
  EXPECT_EQ(lines[0].size() + 1, kMaxRequestLine);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("id":"3")"));
}

TEST_F(EngineTest, OutputThatEndsTheReader) {
  const std::string okState = R"({"state":{"view":{"screen":"home"}}})";
  // A line of exactly kMaxEngineLine bytes: a state padded to the limit.
  auto padded = [&](std::size_t total) {
    std::string head = R"({"state":{"pad":")";
    std::string tail = "\"}}\n";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  struct Case {
    const char* name;
    std::string out;
    const char* afterOut;  // "hang": the fake stays alive with its output open
    bool stops;
    int states;
  };
  const Case cases[] = {
      {"line of exactly the limit", padded(kMaxEngineLine), "hang", false, 1},
      {"line one byte over the limit", padded(kMaxEngineLine + 1), "hang", true, 0},
      {"invalid JSON", "{\"state\":\n" + okState + "\n", "hang", true, 0},
      {"non-object lines are skipped", "[1]\n42\n\"text\"\n{\"state\":7}\n" + okState + "\n",
       "hang", false, 1},
      {"end without newline", okState + "\n" + okState, "exit", true, 1},
  };
  EngineOptions quickStop;
  quickStop.stopPolls = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<RecordingSink>();
    auto engine = startFake({{"out", outFile(c.out)}, {"afterOut", c.afterOut}}, quickStop);
    if (c.states > 0) {
      ASSERT_TRUE(sink_->waitFor([](const json& s) { return s.value("engineReady", false); }));
    }
    if (c.stops) {
      // With "hang" the fake keeps running: only the reader can have declared it stopped.
      ASSERT_TRUE(sink_->waitFor(hasError));
      EXPECT_EQ(engine->state()["engineError"], kMsgEngineStopped);
      EXPECT_FALSE(engine->running());
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(engine->running());
      EXPECT_EQ(engine->state()["revision"], 1);
    }
    int states = 0;
    for (const auto& p : sink_->payloads()) states += p.value("engineReady", false) ? 1 : 0;
    EXPECT_EQ(states, c.states);
    engine->stop();
  }
}

TEST_F(EngineTest, FailureAnswersWaitingRequests) {
  auto engine = startFake({{"silent", {"connect"}}, {"afterOut", "serve"}});
  ASSERT_TRUE(sink_->waitFor([](const json& s) { return s.value("engineReady", false); }));
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    engine->stop();
  });
  auto r = engine->request({{"action", "connect"}});
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kMsgEngineStopped);
}

TEST_F(EngineTest, NoAnswerInTimeAndLateReplyIgnored) {
  EngineOptions options;
  // Long enough for the fake engine's answer to the second request on a
  // loaded machine, short enough to keep the test quick.
  options.replyTimeout = 1s;
  auto engine = startFake({{"silent", {"connect"}}}, options);
  auto r = engine->request({{"action", "connect"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kMsgNoAnswer);
  // The Engine still works, and the next request has the next id.
  ASSERT_TRUE(engine->request({{"action", "home"}}));
  engine->stop();
  auto lines = loggedLines();
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("id":"2")"));
}

TEST_F(EngineTest, StartFailures) {
  struct Case {
    const char* name;
    std::string program;
    const char* message;
  };
  const std::string notExecutable = outFile("#!/bin/sh\n");
  const Case cases[] = {
      {"missing program", (dir_ / "no-such-engine").string(), kMsgEngineNotStarted},
      {"program without execute permission", notExecutable, kMsgEngineNotStarted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOptions options;
    options.program = c.program;
    int probeFd = -1;
    options.bindProbe = [&] { return probeFd = ::socket(AF_INET, SOCK_STREAM, 0); };
    bool probeStarted = false;
    options.startProbe = [&](std::shared_ptr<Engine>, int) {
      probeStarted = true;
      return std::jthread();
    };
    sink_ = std::make_shared<RecordingSink>();
    auto engine = Engine::create(sink_, options);
    engine->start();
    EXPECT_TRUE(sink_->waitFor(hasError, 0ms));
    json s = engine->state();
    EXPECT_EQ(s["engineError"], c.message);
    EXPECT_EQ(s["revision"], 1);
    EXPECT_FALSE(engine->running());
    EXPECT_FALSE(probeStarted);
    // The listener was closed again.
    EXPECT_EQ(::fcntl(probeFd, F_GETFD), -1);
  }
}

TEST_F(EngineTest, ProbeReceivesListenerAfterStart) {
  EngineOptions options;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  options.bindProbe = [&] { return fds[0]; };
  std::shared_ptr<Engine> seen;
  int seenFd = -1;
  options.startProbe = [&](std::shared_ptr<Engine> e, int fd) {
    seen = std::move(e);
    seenFd = fd;
    return std::jthread();
  };
  auto engine = startFake({}, options);
  EXPECT_EQ(seen, engine);
  EXPECT_EQ(seenFd, fds[0]);
  EXPECT_TRUE(seen->running());
  EXPECT_TRUE(::fcntl(seenFd, F_GETFL) & O_NONBLOCK);
  ::close(seenFd);
  seen.reset();
}

// A port another program holds gives no listener; the probe still starts,
// to bind the port itself once it is free.
TEST_F(EngineTest, ProbeStartsWithoutAListenerWhenThePortIsTaken) {
  EngineOptions options;
  options.bindProbe = [] { return -1; };
  int seenFd = 0;
  options.startProbe = [&](std::shared_ptr<Engine>, int fd) {
    seenFd = fd;
    return std::jthread();
  };
  auto engine = startFake({}, options);
  EXPECT_EQ(seenFd, -1);
}

TEST_F(EngineTest, StopKillsAnEngineThatIgnoresEof) {
  EngineOptions options;
  options.stopPolls = 10;  // 0.5 s instead of 2 s
  auto engine = startFake({{"ignoreEof", true}}, options);
  ASSERT_TRUE(sink_->waitFor([](const json& s) { return s.value("engineReady", false); }));
  auto begin = std::chrono::steady_clock::now();
  engine->stop();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(sink_->waitFor(hasError));
  EXPECT_EQ(loggedLines().back(), "EOF");
}

TEST_F(EngineTest, StopIsNotHeldUpByAWriteToAnEngineThatStoppedReading) {
  EngineOptions options;
  options.stopPolls = 4;  // 0.2 s
  auto engine = startFake({{"afterOut", "hang"}}, options);
  ASSERT_TRUE(sink_->waitFor([](const json& s) { return s.value("engineReady", false); }));
  // Lines just under the limit fill the pipe after a few writes; the rest block.
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      auto r = engine->request({{"action", "prompt-save"}, {"content", std::string(60000, 'x')}});
      if (!r) ++failed;
    });
  }
  std::this_thread::sleep_for(300ms);
  auto begin = std::chrono::steady_clock::now();
  engine->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed, 4);
}

}  // namespace
}  // namespace qv::desktop
