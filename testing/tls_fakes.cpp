#include "testing/tls_fakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/build_config.h"
#include "base/strings.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error("tls fakes: " + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("key generation failed");
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  (void)issuerKey;
  return cert;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) die("cannot write " + path);
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) die("cannot write " + path);
}

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
    die("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string headerValue(const std::string& head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string_view line(head.data() + start, end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && asciiLower(line.substr(0, colon)) == name)
      return std::string(trimSpace(line.substr(colon + 1)));
    pos = end == head.size() ? std::string::npos : end;
  }
  return {};
}

// Accepts until stopping; every connection runs on a thread of its own.
template <class Serve>
void acceptConnections(int listenFd, std::atomic<bool>& stopping, std::mutex& mu,
                       std::set<int>& open, std::vector<std::thread>& threads, Serve serve) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    open.insert(fd);
    threads.emplace_back([fd, serve, &mu, &open] {
      serve(fd);
      std::lock_guard l(mu);
      open.erase(fd);
      ::close(fd);
    });
  }
}

void stopServing(std::atomic<bool>& stopping, int listenFd, std::thread& acceptor,
                 std::mutex& mu, std::set<int>& open, std::vector<std::thread>& running) {
  stopping = true;
  ::shutdown(listenFd, SHUT_RDWR);
  if (acceptor.joinable()) acceptor.join();
  ::close(listenFd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu);
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    threads.swap(running);
  }
  for (auto& t : threads) t.join();
}

}  // namespace

TestCa makeTestCa(const std::string& dir, const std::vector<std::string>& hosts) {
  std::filesystem::create_directories(dir);
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "Quorvantix test CA", nullptr, nullptr, 1);
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  if (X509_sign(ca, caKey, EVP_sha256()) == 0) die("CA signature");

  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, hosts.empty() ? "localhost" : hosts.front(), ca, caKey, 2);
  std::string san;
  for (const auto& h : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + h;
  addExt(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, ca, NID_ext_key_usage, "serverAuth");
  addExt(cert, ca, NID_authority_key_identifier, "keyid");
  if (!san.empty()) addExt(cert, ca, NID_subject_alt_name, san);
  if (X509_sign(cert, caKey, EVP_sha256()) == 0) die("certificate signature");

  TestCa out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writePem(out.caFile, ca, nullptr);
  writePem(out.certFile, cert, nullptr);
  writePem(out.keyFile, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return out;
}

FakeFileServer::FakeFileServer(const TestCa& ca, std::vector<std::string> redirectHosts)
    : hosts_(std::move(redirectHosts)) {
  // TLS writes go through write(2), which raises SIGPIPE when a client has
  // gone; the client going away is a normal end here.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, ca.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    die("server certificate");
  ctx_ = ctx;
  listen_ = listenLoopback(port_);
  acceptor_ = std::thread([this] {
    acceptConnections(listen_, stopping_, mu_, open_, threads_, [this](int fd) { serve(fd); });
  });
}

FakeFileServer::~FakeFileServer() {
  stopServing(stopping_, listen_, acceptor_, mu_, open_, threads_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void FakeFileServer::put(const std::string& path, std::string body, std::string etag) {
  std::lock_guard lock(mu_);
  files_[path] = File{std::make_shared<const std::string>(std::move(body)), std::move(etag)};
}

void FakeFileServer::fault(const std::string& path, FakeFault f) {
  std::lock_guard lock(mu_);
  faults_[path].push_back(std::move(f));
}

std::vector<FakeRequest> FakeFileServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeFileServer::reset() {
  std::lock_guard lock(mu_);
  files_.clear();
  faults_.clear();
  requests_.clear();
}

void FakeFileServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  struct Free {
    SSL* s;
    ~Free() { SSL_free(s); }
  } freer{ssl};
  if (SSL_accept(ssl) != 1) return;

  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  head.resize(head.find("\r\n\r\n"));
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  FakeRequest req{headerValue(head, "host"), head.substr(sp1 + 1, sp2 - sp1 - 1),
                  headerValue(head, "user-agent"), headerValue(head, "range"),
                  headerValue(head, "if-range"), headerValue(head, "if-none-match")};

  std::string path = req.target.substr(0, req.target.find('?'));
  std::string location;
  if (path.starts_with("/redirect/")) {
    auto slash = path.find('/', 10);
    int left = std::atoi(path.substr(10, slash - 10).c_str());
    std::string rest = slash == std::string::npos ? "/" : path.substr(slash);
    std::string host = hosts_.empty() ? req.host : hosts_[static_cast<std::size_t>(left) % hosts_.size()];
    if (left > 1) {
      location = "https://" + host + "/redirect/" + std::to_string(left - 1) + rest;
    } else if (left == 1) {
      location = "https://" + host + rest;
    } else {
      path = rest;
    }
  }

  FakeFault f;
  File file;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (location.empty()) {
      if (auto it = faults_.find(path); it != faults_.end() && !it->second.empty()) {
        f = it->second.front();
        it->second.pop_front();
      }
      if (auto it = files_.find(path); it != files_.end()) {
        file = it->second;
        found = true;
      }
    }
  }
  if (!f.redirectTo.empty()) location = f.redirectTo;

  auto write = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      if (stopping_) return false;
      int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  auto answer = [&](int status, const std::string& headers, std::string_view body,
                    std::size_t cutAt, std::size_t stallAt, std::chrono::milliseconds stallFor) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Fake\r\nConnection: close\r\n" +
                      headers + "\r\n";
    if (!write(out)) return;
    std::size_t end = std::min(body.size(), cutAt);
    std::size_t at = 0;
    if (stallAt < end) {
      if (!write(body.substr(0, stallAt))) return;
      auto until = std::chrono::steady_clock::now() + stallFor;
      while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      at = stallAt;
    }
    if (!write(body.substr(at, end - at))) return;
    if (end == body.size()) SSL_shutdown(ssl);
  };

  if (!location.empty()) {
    answer(302, "Location: " + location + "\r\nContent-Length: 0\r\n", "", SIZE_MAX, SIZE_MAX, 0ms);
    return;
  }
  if (f.status != 0) {
    std::string body = "fake status";
    answer(f.status, "Content-Length: " + std::to_string(body.size()) + "\r\n", body, SIZE_MAX,
           SIZE_MAX, 0ms);
    return;
  }
  if (!found) {
    answer(404, "Content-Length: 9\r\n", "not found", SIZE_MAX, SIZE_MAX, 0ms);
    return;
  }
  const std::string& body = *file.body;
  std::string etagHeader = file.etag.empty() ? "" : "ETag: " + file.etag + "\r\n";
  if (!file.etag.empty() && req.ifNoneMatch == file.etag) {
    answer(304, etagHeader, "", SIZE_MAX, SIZE_MAX, 0ms);
    return;
  }
  std::size_t from = 0;
  bool partial = false;
  if (req.range.starts_with("bytes=") && !f.ignoreRange &&
      (req.ifRange.empty() || req.ifRange == file.etag)) {
    from = static_cast<std::size_t>(std::strtoull(req.range.c_str() + 6, nullptr, 10));
    partial = true;
    if (from >= body.size()) {
      answer(416, "Content-Range: bytes */" + std::to_string(body.size()) + "\r\nContent-Length: 0\r\n",
             "", SIZE_MAX, SIZE_MAX, 0ms);
      return;
    }
  }
  if (f.wrongOffset) {
    from = 0;
    partial = true;
  }
  std::string_view sent = std::string_view(body).substr(from);
  std::string headers = etagHeader;
  if (partial)
    headers += "Content-Range: bytes " + std::to_string(from) + "-" +
               std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
  if (!f.noLength) headers += "Content-Length: " + std::to_string(sent.size()) + "\r\n";
  answer(partial ? 206 : 200, headers, sent, f.cutAt, f.stallAt, f.stallFor);
}

ConnectProxy::ConnectProxy(std::map<std::string, int> routes) : routes_(std::move(routes)) {
  listen_ = listenLoopback(port_);
  acceptor_ = std::thread([this] {
    acceptConnections(listen_, stopping_, mu_, open_, threads_, [this](int fd) { serve(fd); });
  });
}

ConnectProxy::~ConnectProxy() { stopServing(stopping_, listen_, acceptor_, mu_, open_, threads_); }

std::vector<std::string> ConnectProxy::tunnels() {
  std::lock_guard lock(mu_);
  return tunnels_;
}

std::vector<std::string> ConnectProxy::refused() {
  std::lock_guard lock(mu_);
  return refused_;
}

void ConnectProxy::reset() {
  std::lock_guard lock(mu_);
  tunnels_.clear();
  refused_.clear();
}

void ConnectProxy::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string extra = head.substr(head.find("\r\n\r\n") + 4);
  std::string target;
  if (head.starts_with("CONNECT ")) target = asciiLower(head.substr(8, head.find(' ', 8) - 8));
  auto route = routes_.find(target);
  if (route == routes_.end()) {
    {
      std::lock_guard lock(mu_);
      refused_.push_back(target.empty() ? head.substr(0, head.find("\r\n")) : target);
    }
    std::fprintf(stderr, "connect proxy: refused %s\n", target.c_str());
    sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  int up = connectLoopback(route->second);
  if (up < 0) {
    sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  {
    std::lock_guard lock(mu_);
    tunnels_.push_back(target);
    open_.insert(up);
  }
  if (sendAll(fd, "HTTP/1.1 200 Connection Established\r\n\r\n") && sendAll(up, extra)) {
    std::vector<char> data(256 * 1024);
    pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    bool running = true;
    while (running && !stopping_) {
      if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2 && running; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::recv(fds[i].fd, data.data(), data.size(), 0);
        if (n <= 0 || !sendAll(fds[1 - i].fd, std::string_view(data.data(), static_cast<std::size_t>(n))))
          running = false;
      }
    }
  }
  std::lock_guard lock(mu_);
  open_.erase(up);
  ::close(up);
}

DownloadFakes& downloadFakes() {
  static DownloadFakes* fakes = [] {
    auto* f = new DownloadFakes;
    for (const char* h : build::kDownloadHosts) f->hosts.emplace_back(h);
    std::string domain = build::kDesktopMirrorDomain;
    f->hosts.push_back("claudeapp." + domain);
    f->hosts.push_back("codexapp-eu." + domain);
    char tmpl[] = "/tmp/qv-tls-fakes-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
    f->dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(downloadFakes().dir, ec);
    });
    f->ca = makeTestCa(f->dir, f->hosts);
    f->server = std::make_unique<FakeFileServer>(f->ca, f->hosts);
    std::map<std::string, int> routes;
    for (const auto& h : f->hosts) routes[h + ":443"] = f->server->port();
    f->proxy = std::make_unique<ConnectProxy>(std::move(routes));
    ::setenv(build::kTestCaFileEnv[0] != '\0' ? build::kTestCaFileEnv : "QUORVANTIX_TEST_CA_FILE",
             f->ca.caFile.c_str(), 1);
    return f;
  }();
  return *fakes;
}

}  // namespace qv::testing
