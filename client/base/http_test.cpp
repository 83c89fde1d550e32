#include "base/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "testing/test_files.h"

// Requests are written with designated initializers that name only what a
// case needs; the rest keeps its defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A loopback server with a catch-all handler chosen per test.
class Loopback {
 public:
  explicit Loopback(httplib::Server::Handler handler) {
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Loopback() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(RedirectRule, OnlyTheOriginsSchemeAndHost) {
  const std::string origin = "https://relay.example";
  const std::string from = "https://relay.example/api/install/claim";
  struct Case {
    const char* location;
    bool allowed;
  } cases[] = {
      {"/api/other", true},
      {"other?x=1", true},
      {"https://relay.example/v1/models", true},
      {"http://relay.example/v1/models", false},       // http from https
      {"https://relay.example:443/v1/models", false},  // a port the origin does not name
      {"https://relay.example:8443/", false},
      {"https://evil.example/", false},
      {"//evil.example/path", false},
      {"https://relay.example.evil.example/", false},
      {"https://relay.example@evil.example/", false},
      {"ftp://relay.example/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redirectAllowed(origin, from, c.location), c.allowed) << c.location;
  // Without an origin every http(s) target is allowed, nothing else.
  EXPECT_TRUE(redirectAllowed("", from, "http://elsewhere.example/"));
  EXPECT_FALSE(redirectAllowed("", from, "file:///etc/passwd"));
  // An origin that names its port matches only that port.
  EXPECT_TRUE(redirectAllowed("http://127.0.0.1:47380", "http://127.0.0.1:47380/a",
                              "http://127.0.0.1:47380/b"));
  EXPECT_FALSE(redirectAllowed("http://127.0.0.1:47380", "http://127.0.0.1:47380/a",
                               "http://127.0.0.1:47381/b"));
}

// /hop/N redirects to /hop/N-1 until /hop/0, which answers "done".
TEST(CurlHttpClient, FollowsAtMostFourRedirectsWithinTheOrigin) {
  std::atomic<int> hits{0};
  Loopback server([&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    if (req.path.starts_with("/hop/")) {
      int n = std::stoi(req.path.substr(5));
      if (n > 0) {
        res.status = 302;
        res.set_header("Location", "/hop/" + std::to_string(n - 1));
        return;
      }
      res.set_content("done " + req.method + " " + req.body, "text/plain");
      return;
    }
    if (req.path == "/keep") {
      res.status = 307;
      res.set_header("Location", "/hop/0");
      return;
    }
    if (req.path == "/away") {
      res.status = 302;
      res.set_header("Location", "http://localhost:" + req.get_header_value("X-Port") + "/hop/0");
    }
  });
  auto client = newCurlHttpClient({.redirectOrigin = server.origin()});

  auto four = client->send({.url = server.origin() + "/hop/4"});
  ASSERT_TRUE(four) << four.error().message();
  EXPECT_EQ(four->status, 200);
  EXPECT_EQ(four->body, "done GET ");
  EXPECT_EQ(four->url, server.origin() + "/hop/0");

  hits = 0;
  auto five = client->send({.url = server.origin() + "/hop/5"});
  ASSERT_FALSE(five);
  EXPECT_NE(five.error().message().find("redirect rejected"), std::string::npos);
  EXPECT_EQ(hits.load(), 5);  // the fifth redirect is not followed

  auto away = client->send(
      {.url = server.origin() + "/away", .headers = {{"X-Port", std::to_string(server.port())}}});
  ASSERT_FALSE(away);
  EXPECT_NE(away.error().message().find("redirect rejected"), std::string::npos);

  // 302 turns a POST into a GET without body; 307 keeps both.
  auto post302 = client->send({.method = "POST", .url = server.origin() + "/hop/1", .body = "abc"});
  ASSERT_TRUE(post302);
  EXPECT_EQ(post302->body, "done GET ");
  auto post307 = client->send({.method = "POST", .url = server.origin() + "/keep", .body = "abc"});
  ASSERT_TRUE(post307);
  EXPECT_EQ(post307->body, "done POST abc");
}

TEST(CurlHttpClient, SendsOnlyTheCallersHeaders) {
  std::string seenUA = "unset", seenCT, seenAuth, seenBody, seenMethod;
  Loopback server([&](const httplib::Request& req, httplib::Response& res) {
    seenUA = req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "";
    seenCT = req.get_header_value("Content-Type");
    seenAuth = req.get_header_value("Authorization");
    seenBody = req.body;
    seenMethod = req.method;
    res.status = 418;
    res.set_header("X-Reply", "yes");
    res.set_content("{}", "application/json");
  });
  auto client = newCurlHttpClient();
  auto r = client->send(
      {.method = "PUT",
       .url = server.origin() + "/api/install/tier",
       .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
       .body = R"({"group":"fast"})"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 418);  // a status is a response, not an error
  EXPECT_EQ(r->header("X-REPLY"), "yes");
  EXPECT_EQ(seenUA, "");
  EXPECT_EQ(seenMethod, "PUT");
  EXPECT_EQ(seenCT, "application/json");
  EXPECT_EQ(seenAuth, "Bearer k");
  EXPECT_EQ(seenBody, R"({"group":"fast"})");
}

TEST(CurlHttpClient, BodyLimitsAndRepliesCutShort) {
  Loopback server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/cut") {
      // Promises 100 bytes, sends 5, then the connection ends.
      res.set_content_provider(100, "application/json",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write("{\"a\":", 5);
                                 return offset == 0;
                               });
      return;
    }
    res.set_content(std::string(100, 'x'), "text/plain");
  });
  auto client = newCurlHttpClient();

  auto strict = client->send({.url = server.origin() + "/big", .maxBody = 10});
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().message().find("too long"), std::string::npos);

  auto partial =
      client->send({.url = server.origin() + "/big", .maxBody = 10, .allowPartialBody = true});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, 200);
  EXPECT_EQ(partial->body, std::string(10, 'x'));
  EXPECT_FALSE(partial->complete);

  auto exact =
      client->send({.url = server.origin() + "/big", .maxBody = 100, .allowPartialBody = true});
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->complete);
  EXPECT_EQ(exact->body.size(), 100u);

  auto cut = client->send({.url = server.origin() + "/cut", .allowPartialBody = true});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_FALSE(cut->complete);
  EXPECT_EQ(cut->body, "{\"a\":");
  EXPECT_FALSE(client->send({.url = server.origin() + "/cut"}));
}

TEST(CurlHttpClient, TimeLimitCoversTheWholeExchange) {
  Loopback server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/slow") std::this_thread::sleep_for(600ms);
    if (req.path == "/slow-hops") {
      std::this_thread::sleep_for(150ms);
      res.status = 302;
      res.set_header("Location", "/slow-hops");
      return;
    }
    res.set_content("ok", "text/plain");
  });
  auto client = newCurlHttpClient({.timeout = 250ms, .redirectOrigin = server.origin()});
  // The first request of a process opens libcurl and the TLS libraries it
  // brings; that happens before any limit starts, so it is kept out of the
  // time measured below.
  ASSERT_TRUE(client->send({.url = server.origin() + "/warm"}));

  auto start = std::chrono::steady_clock::now();
  auto slow = client->send({.url = server.origin() + "/slow"});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message().find("timed out"), std::string::npos) << slow.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);

  // Each hop alone is under the limit; together they are not.
  auto hops = client->send({.url = server.origin() + "/slow-hops"});
  ASSERT_FALSE(hops);
  EXPECT_NE(hops.error().message().find("timed out"), std::string::npos) << hops.error().message();

  // A caller may ask for a longer limit for one request.
  auto raised = client->send({.url = server.origin() + "/slow", .minTimeout = 3s});
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(raised->body, "ok");

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto cancelled = newCurlHttpClient()->send({.url = server.origin() + "/slow"}, stop.get_token());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().message().find("cancelled"), std::string::npos);
}

TEST(CurlHttpClient, ProxiesFromTheConfigButNeverForLoopback) {
  std::string proxied;
  Loopback proxy([&](const httplib::Request& req, httplib::Response& res) {
    proxied = req.path + " " + req.get_header_value("Host");
    res.set_content("via proxy", "text/plain");
  });
  Loopback direct([&](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });

  // A dead proxy does not matter for the loopback service.
  ProxyConfig dead{.httpProxy = "http://127.0.0.1:1", .httpsProxy = "http://127.0.0.1:1"};
  auto r = newCurlHttpClient({.proxy = dead})->send({.url = direct.origin() + "/v1/models"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "direct");

  ProxyConfig live{.httpProxy = proxy.origin()};
  auto via = newCurlHttpClient({.proxy = live})->send({.url = "http://relay.invalid/api/status"});
  ASSERT_TRUE(via) << via.error().message();
  EXPECT_EQ(via->body, "via proxy");
  EXPECT_NE(proxied.find("relay.invalid"), std::string::npos);

  auto malformed = newCurlHttpClient({.proxy = ProxyConfig{.httpProxy = "ftp://p.example"}})
                       ->send({.url = "http://relay.invalid/"});
  EXPECT_FALSE(malformed);

  // A proxy only the environment names is not the client's: neither the
  // client nor libcurl's own lookup picks it up, so the request goes direct
  // (and .invalid never resolves).
  proxied.clear();
  qv::testing::ScopedEnv env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    env.set(name, proxy.origin().c_str());
  auto unproxied = newCurlHttpClient({.timeout = std::chrono::seconds(3)})
                       ->send({.url = "http://relay.invalid/api/status"});
  EXPECT_FALSE(unproxied);
  EXPECT_EQ(proxied, "");
}

// A loopback server that writes exactly the bytes a test gives it, so a
// reply can promise more than it sends and then hang up.
class RawServer {
 public:
  // Given the request head (request line and headers), returns the raw reply.
  using Handler = std::function<std::string(const std::string& head)>;
  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request heads seen so far.
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      std::string reply = handler_(head);
      std::string_view rest = reply;
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);  // every reply ends the connection, cut short or not
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// The reply head for a body of the given length.
std::string replyHead(const std::string& status, std::size_t length,
                      const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n" + extra + "\r\n";
}

// The N in a "Range: bytes=N-" header of the request, if any.
std::optional<std::size_t> rangeStart(const std::string& head) {
  auto at = head.find("Range: bytes=");
  if (at == std::string::npos) return std::nullopt;
  return std::stoul(head.substr(at + 13));
}

// Bytes that are not one letter repeated, so a piece in the wrong place shows.
std::string payload(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class Download : public ::testing::Test {
 protected:
  std::filesystem::path dir_ =
      std::filesystem::path(::testing::TempDir()) / ("qv-download-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file() const { return (dir_ / "node.tar.gz.part").string(); }
};

TEST_F(Download, StreamsToTheFileWithDigestAndProgress) {
  const std::string body = payload(300 * 1024);
  RawServer server([&](const std::string& head) {
    if (head.starts_with("GET /moved "))
      return replyHead("302 Found", 8, "Location: /file\r\n") + "not this";
    return replyHead("200 OK", body.size()) + body;
  });
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  auto got = newCurlHttpClient()->download(
      {.url = server.url("/moved"),
       .path = file(),
       .sha256 = sha256Hex(body),
       .progress = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
         calls.emplace_back(n, total);
       }});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->url, server.url("/file"));
  EXPECT_EQ(got->bytes, body.size());
  EXPECT_EQ(got->sha256, sha256Hex(body));
  EXPECT_FALSE(got->resumed);
  EXPECT_EQ(qv::testing::readFile(file()), body);  // the redirect's own body is not in it
  EXPECT_EQ(qv::testing::modeOf(file()), 0600u);

  // Progress comes piece by piece, rising to the whole size it names.
  ASSERT_GT(calls.size(), 2u);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
  EXPECT_EQ(calls.back().first, body.size());
  EXPECT_EQ(calls.back().second, std::optional<std::uint64_t>(body.size()));
}

// A body cut off part way keeps its bytes; a resume asks for the rest only,
// and a server that ignores the range starts the file over.
TEST_F(Download, CutShortThenResumed) {
  const std::string body = payload(64 * 1024);
  const std::size_t cut = 20000;
  std::atomic<bool> honourRange{true};
  std::atomic<int> calls{0};
  RawServer server([&](const std::string& head) -> std::string {
    if (calls++ == 0) return replyHead("200 OK", body.size()) + body.substr(0, cut);
    auto from = rangeStart(head);
    if (from && honourRange) {
      return replyHead("206 Partial Content", body.size() - *from,
                       "Content-Range: bytes " + std::to_string(*from) + "-" +
                           std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                           "\r\n") +
             body.substr(*from);
    }
    return replyHead("200 OK", body.size()) + body;
  });
  auto client = newCurlHttpClient();

  auto first =
      client->download({.url = server.url("/f"), .path = file(), .sha256 = sha256Hex(body)});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(errDownloadCutShort)) << first.error().message();
  EXPECT_EQ(qv::testing::readFile(file()), body.substr(0, cut));

  std::vector<std::optional<std::uint64_t>> totals;
  auto rest =
      client->download({.url = server.url("/f"),
                        .path = file(),
                        .resume = true,
                        .sha256 = sha256Hex(body),
                        .progress = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
                          EXPECT_GT(n, cut);
                          totals.push_back(total);
                        }});
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->status, 206);
  EXPECT_TRUE(rest->resumed);
  EXPECT_EQ(rest->sha256, sha256Hex(body));
  EXPECT_EQ(qv::testing::readFile(file()), body);
  EXPECT_NE(server.heads().back().find("Range: bytes=20000-"), std::string::npos);
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back(), std::optional<std::uint64_t>(body.size()));

  // Half a file again, and this time the server sends the whole body.
  qv::testing::writeFile(file(), body.substr(0, cut));
  honourRange = false;
  auto over = client->download({.url = server.url("/f"), .path = file(), .resume = true});
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_FALSE(over->resumed);
  EXPECT_EQ(over->sha256, sha256Hex(body));
  EXPECT_EQ(qv::testing::readFile(file()), body);

  // A stale file longer than the whole body now sent is emptied first, not
  // written over in place with its old tail left behind.
  qv::testing::writeFile(file(), payload(3 * body.size()));
  auto shorter = client->download({.url = server.url("/f"), .path = file(), .resume = true});
  ASSERT_TRUE(shorter) << shorter.error().message();
  EXPECT_EQ(shorter->bytes, body.size());
  EXPECT_EQ(shorter->sha256, sha256Hex(body));
  EXPECT_EQ(qv::testing::readFile(file()), body);
  EXPECT_EQ(qv::testing::modeOf(file()), 0600u);
}

// The digest is taken in blocks on a thread of its own; bodies that end on,
// just before and just after a block's edge, and a resume whose kept bytes
// end inside a block, must give the digest of the whole file.
TEST_F(Download, DigestOverBlockEdges) {
  constexpr std::size_t kMiB = 1u << 20;
  for (std::size_t size : {kMiB - 1, kMiB, kMiB + 1, 6 * kMiB + 123}) {
    const std::string body = payload(size);
    RawServer server([&](const std::string& head) {
      auto from = rangeStart(head).value_or(0);
      if (from == 0) return replyHead("200 OK", body.size()) + body;
      return replyHead("206 Partial Content", body.size() - from,
                       "Content-Range: bytes " + std::to_string(from) + "-" +
                           std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                           "\r\n") +
             body.substr(from);
    });
    auto client = newCurlHttpClient();
    std::filesystem::remove(file());
    auto whole =
        client->download({.url = server.url("/f"), .path = file(), .sha256 = sha256Hex(body)});
    ASSERT_TRUE(whole) << size << ": " << whole.error().message();
    EXPECT_EQ(whole->sha256, sha256Hex(body)) << size;

    qv::testing::writeFile(file(), body.substr(0, size - 1000));
    auto rest = client->download(
        {.url = server.url("/f"), .path = file(), .resume = true, .sha256 = sha256Hex(body)});
    ASSERT_TRUE(rest) << size << ": " << rest.error().message();
    EXPECT_TRUE(rest->resumed) << size;
    EXPECT_EQ(rest->sha256, sha256Hex(body)) << size;
    EXPECT_EQ(qv::testing::readFile(file()), body) << size;
  }
}

// The file is written on a thread of its own, so a write that fails is found
// after the piece that met it: while more of the body comes, or only once the
// body is whole. Either way the download fails with the write's own reason
// (a full disk's text is what tells the user to free space), and the file
// holds the bytes before the failure and no others. The process's file size
// limit stands in for a full disk.
TEST_F(Download, AFailedWriteFailsTheDownloadWithItsReason) {
  constexpr std::size_t kMiB = 1u << 20;
  struct Case {
    std::size_t body;
    std::size_t limit;
  } cases[] = {
      {6 * kMiB, 2 * kMiB + kMiB / 2},     // found while blocks still come
      {kMiB + kMiB / 2, kMiB + kMiB / 4},  // found in the last block, at the end
  };
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* const oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    const std::string body = payload(c.body);
    RawServer server([&](const std::string&) { return replyHead("200 OK", body.size()) + body; });
    std::filesystem::remove(file());
    struct rlimit limited = saved;
    limited.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto got = newCurlHttpClient()->download(
        {.url = server.url("/f"), .path = file(), .sha256 = sha256Hex(body)});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), errnoText("write", file(), EFBIG)) << c.body;
    EXPECT_EQ(qv::testing::readFile(file()), body.substr(0, c.limit)) << c.body;
  }
  ::signal(SIGXFSZ, oldHandler);
}

// What ends a download without a usable file, and what it leaves behind.
TEST_F(Download, RefusedBodies) {
  const std::string body = payload(4096);
  RawServer server([&](const std::string& head) -> std::string {
    if (head.starts_with("GET /missing ")) return replyHead("404 Not Found", 9) + "not found";
    if (head.starts_with("GET /chunked ")) {
      // A chunked body that stops before its last chunk.
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
             "400\r\n" +
             body.substr(0, 1024) + "\r\n";
    }
    return replyHead("200 OK", body.size()) + body;
  });
  auto client = newCurlHttpClient();

  // A digest that does not match removes the file, so it is never resumed.
  auto wrong =
      client->download({.url = server.url("/f"), .path = file(), .sha256 = sha256Hex("other")});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(errDigestMismatch));
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Over the caller's limit: refused from the length it names.
  auto big = client->download({.url = server.url("/f"), .path = file(), .maxBytes = 4095});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("too large"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file()));

  // A status other than 200 writes nothing: a new file is not left behind,
  // an earlier part is kept as it was.
  auto missing = client->download({.url = server.url("/missing"), .path = file()});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(std::filesystem::exists(file()));
  qv::testing::writeFile(file(), "earlier");
  auto missingAgain =
      client->download({.url = server.url("/missing"), .path = file(), .resume = true});
  ASSERT_TRUE(missingAgain);
  EXPECT_EQ(qv::testing::readFile(file()), "earlier");

  // A chunked body that never ends properly is cut short, not whole.
  auto chunked = client->download({.url = server.url("/chunked"), .path = file()});
  ASSERT_FALSE(chunked);
  EXPECT_TRUE(chunked.error().is(errDownloadCutShort)) << chunked.error().message();
  EXPECT_EQ(qv::testing::readFile(file()), body.substr(0, 1024));

  // The target is never followed when it is a link.
  std::filesystem::remove(file());
  std::filesystem::create_symlink(dir_ / "elsewhere", file());
  EXPECT_FALSE(client->download({.url = server.url("/f"), .path = file()}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

// The watches a download client can be given: the connected address, a
// stalled body, headers that never come.
TEST_F(Download, AddressStallAndHeaderWatches) {
  const std::string body = payload(64 * 1024);
  RawServer server([&](const std::string& head) {
    if (head.starts_with("GET /slow ")) {
      std::this_thread::sleep_for(1500ms);
      return replyHead("200 OK", body.size()) + body;
    }
    return replyHead("200 OK", body.size()) + body;
  });
  auto refusing =
      newCurlHttpClient({.addressRule = [](const std::string& ip) { return ip != "127.0.0.1"; }});
  auto refused = refusing->download({.url = server.url("/f"), .path = file()});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errAddressRefused)) << refused.error().message();
  // The connection was made, but no request was sent on it.
  for (const auto& head : server.heads()) EXPECT_EQ(head, "");

  std::vector<std::string> seen;
  auto asking = newCurlHttpClient({.addressRule = [&](const std::string& ip) {
    seen.push_back(ip);
    return true;
  }});
  EXPECT_TRUE(asking->download({.url = server.url("/f"), .path = file()}));
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});

  auto stalled =
      newCurlHttpClient({.timeout = 0ms})
          ->download({.url = server.url("/slow"), .path = file(), .stallTimeout = 300ms});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().is(errStalled)) << stalled.error().message();

  auto late = newCurlHttpClient({.timeout = 0ms, .headerTimeout = 300ms})
                  ->send({.url = server.url("/slow")});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(errTimedOut)) << late.error().message();
}

}  // namespace
}  // namespace qv
