// Real TLS on loopback for download tests: a certificate authority made per
// run, a scripted HTTPS file server, and a CONNECT proxy that maps each
// allowed host:443 to it. Only 127.0.0.1 is ever listened on or connected to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

// A CA and one server certificate for every host, as PEM files in dir.
struct TestCa {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};
TestCa makeTestCa(const std::string& dir, const std::vector<std::string>& hosts);

// One request as the file server saw it.
struct FakeRequest {
  std::string host;  // the Host header
  std::string target;
  std::string userAgent;
  std::string range;
  std::string ifRange;
  std::string ifNoneMatch;
};

// A fault the file server plays on the next request of a path.
struct FakeFault {
  int status = 0;              // answer this status with a short body
  bool wrongOffset = false;    // 206 from byte 0 whatever was asked
  bool ignoreRange = false;    // 200 with the whole body
  bool noLength = false;       // no Content-Length; the body ends with the connection
  std::size_t cutAt = SIZE_MAX;    // close after this many body bytes
  std::size_t stallAt = SIZE_MAX;  // after this many body bytes, send nothing for stallFor
  std::chrono::milliseconds stallFor{0};
  std::string redirectTo{};    // 302 to this URL
};

// A TLS file server on 127.0.0.1. Paths hold files with strong ETags;
// If-None-Match gives 304, Range with a matching (or no) If-Range gives 206,
// a stale If-Range the whole file. "/redirect/<n>/<rest>" redirects n times
// (hopping across the hosts given) before serving "/<rest>".
class FakeFileServer {
 public:
  FakeFileServer(const TestCa& ca, std::vector<std::string> redirectHosts);
  ~FakeFileServer();
  FakeFileServer(const FakeFileServer&) = delete;
  FakeFileServer& operator=(const FakeFileServer&) = delete;

  int port() const { return port_; }
  void put(const std::string& path, std::string body, std::string etag);
  // Faults are played one per request of the path, in order.
  void fault(const std::string& path, FakeFault f);
  std::vector<FakeRequest> requests();
  void reset();

 private:
  struct File {
    std::shared_ptr<const std::string> body;
    std::string etag;
  };
  void serve(int fd);
  void acceptLoop();

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_ = -1;
  int port_ = 0;
  std::vector<std::string> hosts_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, std::deque<FakeFault>> faults_;
  std::vector<FakeRequest> requests_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// An HTTP CONNECT proxy on 127.0.0.1: "host:443" of the routes goes to
// 127.0.0.1:<port>; any other target is refused with 403 and logged.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::map<std::string, int> routes);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> tunnels();  // accepted targets, in order
  std::vector<std::string> refused();
  void reset();

 private:
  void serve(int fd);

  std::map<std::string, int> routes_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::string> tunnels_, refused_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The download hosts of this build (and two desktop-app mirror subdomains)
// served by one file server behind one proxy, made once per process. The
// CA file is published in the environment variable the dev build reads.
struct DownloadFakes {
  std::string dir;
  TestCa ca;
  std::unique_ptr<FakeFileServer> server;
  std::unique_ptr<ConnectProxy> proxy;
  std::vector<std::string> hosts;
};
DownloadFakes& downloadFakes();

}  // namespace qv::testing
