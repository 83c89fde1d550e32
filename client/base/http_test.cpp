#include "base/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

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

TEST(ProxyRule, ChoosesByScheme) {
  ProxyConfig config{.httpProxy = "proxy.example:3128",
                     .httpsProxy = "http://user:secret@sproxy.example:8080",
                     .noProxy =
                         "internal.example, "
                         ".corp.example,10.0.0.0/8,192.168.1.5,*.wild.example,ported.example:8443"};
  struct Case {
    const char* url;
    const char* proxy;  // nullptr: direct
  } cases[] = {
      {"http://api.example/x", "http://proxy.example:3128"},
      {"https://api.example/x", "http://user:secret@sproxy.example:8080"},
      {"http://127.0.0.1:47380/v1/models", nullptr},
      {"http://127.9.9.9/", nullptr},
      {"https://localhost:8443/", nullptr},
      {"http://[::1]:80/", nullptr},
      {"https://internal.example/", nullptr},
      {"https://a.internal.example/", nullptr},
      {"https://notinternal.example/", "http://user:secret@sproxy.example:8080"},
      {"https://corp.example/",
       "http://user:secret@sproxy.example:8080"},  // ".corp" is subdomains only
      {"https://x.corp.example/", nullptr},
      {"http://10.2.3.4/", nullptr},
      {"http://11.2.3.4/", "http://proxy.example:3128"},
      {"http://192.168.1.5/", nullptr},
      {"https://a.wild.example/", nullptr},
      {"https://ported.example:8443/", nullptr},
      {"https://ported.example/", "http://user:secret@sproxy.example:8080"},
  };
  for (const auto& c : cases) {
    auto got = proxyFor(config, c.url);
    ASSERT_TRUE(got) << c.url;
    if (c.proxy == nullptr) {
      EXPECT_FALSE(got->has_value()) << c.url;
    } else {
      ASSERT_TRUE(got->has_value()) << c.url;
      EXPECT_EQ(**got, c.proxy) << c.url;
    }
  }
  EXPECT_FALSE(proxyFor({.httpProxy = "http://"}, "http://api.example/").has_value());
  auto bad = proxyFor({.httpsProxy = "gopher://user:hunter2@p.example"}, "https://api.example/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos);
  // Only https URLs use HTTPS_PROXY, and an empty proxy means direct.
  EXPECT_FALSE(proxyFor({.httpsProxy = "p.example:1"}, "http://api.example/")->has_value());
  EXPECT_EQ(proxyFor({.noProxy = "*"}, "http://api.example/")->has_value(), false);
  EXPECT_FALSE(
      proxyFor({.httpProxy = "p.example:1", .noProxy = "*"}, "http://api.example/")->has_value());
}

// The proxy variables count in either letter case; the upper-case name wins
// when both are set.
TEST(ProxyRule, EnvironmentInEitherCase) {
  struct Case {
    std::optional<std::string> upper, lower;
    std::string want;
  } cases[] = {
      {"http://up.example:1", std::nullopt, "http://up.example:1"},
      {std::nullopt, "http://low.example:2", "http://low.example:2"},
      {"http://up.example:1", "http://low.example:2", "http://up.example:1"},
      {"", "http://low.example:2", "http://low.example:2"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    qv::testing::ScopedEnv env;
    for (const char* scheme : {"HTTP", "HTTPS", "NO"}) {
      std::string name = std::string(scheme) + "_PROXY";
      env.set(name, c.upper);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      env.set(name, c.lower);
    }
    ProxyConfig config = ProxyConfig::fromEnvironment();
    EXPECT_EQ(config.httpProxy, c.want) << c.want;
    EXPECT_EQ(config.httpsProxy, c.want) << c.want;
    EXPECT_EQ(config.noProxy, c.want) << c.want;
  }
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
}

}  // namespace
}  // namespace qv
