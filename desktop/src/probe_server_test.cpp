#include "probe_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "engine.h"
#include "service_origin.h"
#include "test_support.h"

namespace qv::desktop {
namespace {

constexpr char kOrigin[] = "https://relay.example";

TEST(ProbeResponse, AppliesHostRequestLineAndOriginRules) {
  struct Case {
    std::string request;
    bool ready;
    std::string status;
    std::string cors_origin;  // the echoed Origin, empty for no CORS block
  };
  const std::string host = "Host: 127.0.0.1:47391\r\n";
  std::vector<Case> cases = {
      {"GET /hello HTTP/1.1\r\n" + host + "\r\n", true, "204 No Content", ""},
      {"GET /hello HTTP/1.1\r\n" + host + "\r\n", false, "503 Service Unavailable", ""},
      {"GET /hello HTTP/1.1\r\nHOST:   localhost:47391  \r\n\r\n", true, "204 No Content", ""},
      {"GET /hello HTTP/1.1\nhost:127.0.0.1:47391\n\n", true, "204 No Content", ""},
      {"GET /hello HTTP/1.1\r\nHost : 127.0.0.1:47391\r\n\r\n", true, "403 Forbidden", ""},
      {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:47392\r\n\r\n", true, "403 Forbidden", ""},
      {"GET /hello HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", true, "403 Forbidden", ""},
      {"GET /hello HTTP/1.1\r\n\r\n", true, "403 Forbidden", ""},
      {"", true, "403 Forbidden", ""},
      {"GET /other HTTP/1.1\r\nHost: nope\r\n\r\n", true, "403 Forbidden", ""},  // Host first
      {"GET /other HTTP/1.1\r\n" + host + "\r\n", true, "404 Not Found", ""},
      {"GET /hello?x=1 HTTP/1.1\r\n" + host + "\r\n", true, "404 Not Found", ""},
      {"GET /hello HTTP/1.0\r\n" + host + "\r\n", true, "404 Not Found", ""},
      {"get /hello HTTP/1.1\r\n" + host + "\r\n", true, "404 Not Found", ""},
      {"POST /hello HTTP/1.1\r\n" + host + "\r\n", true, "404 Not Found", ""},
      {"GET /hello HTTP/1.1\r\n" + host + "Origin: https://relay.example\r\n\r\n", true,
       "204 No Content", "https://relay.example"},
      {"OPTIONS /hello HTTP/1.1\r\n" + host + "origin:  https://www.relay.example \r\n\r\n", false,
       "503 Service Unavailable", "https://www.relay.example"},
      {"GET /hello HTTP/1.1\r\n" + host + "Origin: https://Relay.example\r\n\r\n", true,
       "403 Forbidden", ""},
      {"GET /hello HTTP/1.1\r\n" + host + "Origin: https://relay.example/\r\n\r\n", true,
       "403 Forbidden", ""},
      {"GET /hello HTTP/1.1\r\n" + host + "Origin: https://relay.example:443\r\n\r\n", true,
       "403 Forbidden", ""},
      {"GET /hello HTTP/1.1\r\n" + host + "Origin: null\r\n\r\n", true, "403 Forbidden", ""},
      {"GET /hello HTTP/1.1\r\n" + host + "Origin: https://relay.example\r\nOrigin: x\r\n\r\n",
       true, "204 No Content", "https://relay.example"},
  };
  for (const auto& c : cases) {
    ProbeAnswer a = probe_response(c.request, kOrigin, c.ready);
    EXPECT_EQ(a.status, c.status) << c.request;
    std::string want_cors;
    if (!c.cors_origin.empty())
      want_cors = "Access-Control-Allow-Origin: " + c.cors_origin +
                  "\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\n"
                  "Access-Control-Allow-Private-Network: true\r\nVary: Origin\r\n";
    EXPECT_EQ(a.cors, want_cors) << c.request;
  }
}

TEST(ProbeResponse, TheHostRuleNamesTheProbesOwnPort) {
  struct Case {
    std::uint16_t port;
    const char* host;
    const char* status;
  };
  const Case cases[] = {
      {52017, "127.0.0.1:52017", "204 No Content"},
      {52017, "localhost:52017", "204 No Content"},
      {52017, "127.0.0.1:47391", "403 Forbidden"},
      {52017, "127.0.0.1:5201", "403 Forbidden"},
      {52017, "127.0.0.1:520170", "403 Forbidden"},
      {kProbePort, "127.0.0.1:47391", "204 No Content"},
      {kProbePort, "127.0.0.1:52017", "403 Forbidden"},
  };
  for (const auto& c : cases) {
    const std::string request = std::string("GET /hello HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n";
    EXPECT_EQ(probe_response(request, kOrigin, true, c.port).status, c.status)
        << c.port << " " << c.host;
  }
}

TEST(ProbeResponse, ReplyHasHeadersOnly) {
  EXPECT_EQ(probe_reply({"204 No Content", ""}),
            "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(probe_reply({"204 No Content", "Vary: Origin\r\n"}),
            "HTTP/1.1 204 No Content\r\nVary: Origin\r\nCache-Control: no-store\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// A server on a free loopback port with flags the test flips.
struct LiveProbe {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port = 0;

  explicit LiveProbe(std::chrono::milliseconds io_timeout = std::chrono::milliseconds(300)) {
    int fd = bind_probe_listener(0);
    EXPECT_GE(fd, 0);
    port = listener_port(fd);
    ProbeServerOptions options;
    options.running = [r = running] { return r->load(); };
    options.ready = [r = ready] { return r->load(); };
    options.allowed_origin = kOrigin;
    options.io_timeout = io_timeout;
    thread = start_probe_server(fd, std::move(options));
  }
  // The thread is joined once the server has seen the flag.
  ~LiveProbe() { *running = false; }
  std::jthread thread;

  // A connected client socket whose reads give up after 20 s, a generous
  // bound for an answer that comes at once.
  int connect_fd() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Sends the parts with a pause between them and returns the whole reply.
  std::string exchange(const std::vector<std::string>& parts) const {
    int fd = connect_fd();
    if (fd < 0) return "connect failed";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (parts[i].empty()) ::shutdown(fd, SHUT_WR);  // an empty part: the client stops sending
      (void)::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
    }
    std::string reply;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
    ::close(fd);
    return reply;
  }
};

TEST(ProbeServer, AnswersOverRealSocketsAndFollowsTheFlags) {
  // A request sent in three parts takes 200 ms of pauses; the time-out
  // leaves room for a loaded machine's late wake-ups on top of them.
  LiveProbe probe(std::chrono::milliseconds(1000));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(probe.port) + "\r\n";
  const std::string get = "GET /hello HTTP/1.1\r\n" + host + "\r\n";
  EXPECT_TRUE(probe.exchange({get}).starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  *probe.ready = true;
  EXPECT_EQ(probe.exchange({get}), probe_reply({"204 No Content", ""}));

  // The request is judged once its header block has ended, however many
  // writes it came in; a client that stops sending before is judged on what
  // it sent.
  EXPECT_EQ(probe.exchange({"GET /hello HTTP/1.1\r\n", host, "\r\n"}),
            probe_reply({"204 No Content", ""}));
  EXPECT_EQ(probe.exchange({"GET /hello HTTP/1.1\r\n", host, ""}),
            probe_reply({"204 No Content", ""}));

  // A client that connects and sends nothing is cut off by the time-out.
  int idle = probe.connect_fd();
  ASSERT_GE(idle, 0);
  char byte;
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);
  ::close(idle);

  // Once running turns false the listener closes within a poll interval.
  *probe.running = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(probe.connect_fd(), -1);

  // The server closed every connection first, so they sit in TIME_WAIT on
  // its side; the port still binds again at once, as after a restart.
  int again = bind_probe_listener(probe.port);
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
}

// Twenty connections that send nothing, held open for longer than the test
// runs, delay no one else; a header block too long to take gets 431, and
// the client reads it rather than a reset.
TEST(ProbeServer, IdleConnectionsDelayNoOneAndAnOversizedHeaderGets431) {
  LiveProbe probe(std::chrono::milliseconds(60000));
  *probe.ready = true;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(probe.port) + "\r\n";
  const std::string get = "GET /hello HTTP/1.1\r\n" + host + "\r\n";
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(probe.connect_fd());
    ASSERT_GE(idle.back(), 0);
  }
  // One connection at a time would wait out each idle one's full minute
  // before this one, far beyond the client's read limit.
  EXPECT_EQ(probe.exchange({get}), probe_reply({"204 No Content", ""}));

  const std::string huge = "GET /hello HTTP/1.1\r\n" + host +
                           std::string(1 << 20, 'x').replace(0, 8, "X-Fill: ") + "\r\n\r\n";
  EXPECT_EQ(probe.exchange({huge}), probe_reply({"431 Request Header Fields Too Large", ""}));
  for (int fd : idle) ::close(fd);
}

using test_support::NullSink;

// Sends one request to the probe on port and returns the status line.
std::string status_line(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// Another program holds the port when the window starts: the probe says so
// in one diagnostics line, keeps trying quietly, and answers as soon as the
// port is free.
TEST(ProbeServer, BindsThePortOnceAnotherProgramLetsItGo) {
  int holder = bind_probe_listener(0);
  ASSERT_GE(holder, 0);
  const std::uint16_t port = listener_port(holder);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto lines = std::make_shared<std::atomic<int>>(0);
  ProbeServerOptions options;
  options.running = [running] { return running->load(); };
  options.ready = [] { return true; };
  options.allowed_origin = kOrigin;
  options.bind = [port] { return bind_probe_listener(port); };
  options.rebind_interval = std::chrono::milliseconds(50);
  options.log = [lines](std::string_view) { ++*lines; };
  std::jthread thread = start_probe_server(-1, options);

  // Several intervals pass while the port is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(lines->load(), 1);
  ::close(holder);

  const std::string get =
      "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((answer = status_line(port, get)) != "HTTP/1.1 204 No Content" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(answer, "HTTP/1.1 204 No Content");
  EXPECT_EQ(lines->load(), 1);
  *running = false;
}

TEST(ProbeServer, AllowsTheWwwFormOfTheOrigin) {
  EXPECT_EQ(www_origin("https://relay.example"), "https://www.relay.example");
  EXPECT_EQ(www_origin("http://127.0.0.1:47380"), "http://www.127.0.0.1:47380");
}

// The engine's probe on the port a development build was started with: it
// answers the Host rule of that port and refuses the fixed port's, from the
// engine's start to its stop.
TEST(ProbeServer, FollowsTheEngineOnTheStartedPortFromStartToStop) {
  if (qv::build::kTestProbePortEnv[0] == '\0')
    GTEST_SKIP() << "a build without the probe port variable";
  namespace fs = std::filesystem;
  const test_support::TempDir scratch("qv-probe");
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "empty.out").flush();  // the engine publishes nothing at start
  setenv("QV_FAKE_ENGINE", nlohmann::json({{"out", (dir / "empty.out").string()}}).dump().c_str(),
         1);
  // A port that was free a moment ago; this process reads the variable once,
  // here, before anything else asks for it.
  int spare = bind_probe_listener(0);
  ASSERT_GE(spare, 0);
  const std::uint16_t port = listener_port(spare);
  ::close(spare);
  setenv(qv::build::kTestProbePortEnv, std::to_string(port).c_str(), 1);
  ASSERT_EQ(probe_port(), port);

  EngineOptions options;
  options.program = QV_FAKE_ENGINE_PATH;
  attach_probe(options);
  auto engine = Engine::create(std::make_shared<NullSink>(), options);
  engine->start();

  auto get = [](const std::string& host) {
    return "GET /hello HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + service_origin() + "\r\n\r\n";
  };
  const std::string own = get("127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(status_line(port, own), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(status_line(port, get("127.0.0.1:47391")), "HTTP/1.1 403 Forbidden");
  ASSERT_TRUE(engine->request({{"action", "state"}}).has_value());  // its reply carries a state
  EXPECT_EQ(status_line(port, own), "HTTP/1.1 204 No Content");
  EXPECT_EQ(status_line(port, get("localhost:" + std::to_string(port))), "HTTP/1.1 204 No Content");
  EXPECT_EQ(status_line(port, get("localhost:47391")), "HTTP/1.1 403 Forbidden");

  engine->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status_line(port, own), "connect failed");
  unsetenv("QV_FAKE_ENGINE");
}

}  // namespace
}  // namespace qv::desktop
