#include "testing/real_install/real_mirrors.h"

#include <curl/curl.h>
#include <httplib.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "base/build_config.h"
#include "base/strings.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// "https://host[:port]/path/" split into the host and the path (with its
// trailing "/").
std::pair<std::string, std::string> hostAndPath(const std::string& url) {
  const std::string rest = url.substr(url.find("://") + 3);
  const auto slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  return {asciiLower(host), slash == std::string::npos ? "/" : rest.substr(slash)};
}

// The answer of a file, sent as a server on the network sends it: the
// headers at once, then the bytes as they are read from disk. A file read
// whole first (a Node.js archive is 60 MB) would keep the headers back for
// as long as that takes, and on a loaded machine the downloader gives up
// waiting for them and asks again. whole runs once the last byte is sent.
void sendFile(httplib::Response& res, const std::string& file, const std::string& type,
              std::function<void()> whole) {
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || !*in) {
    res.status = 500;
    res.set_content("cannot read " + file, "text/plain");
    return;
  }
  res.set_content_provider(
      static_cast<std::size_t>(size), type,
      [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::string piece(std::min<std::size_t>(length, std::size_t{1} << 20), '\0');
        in->clear();
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto n = in->gcount();
        return n > 0 && sink.write(piece.data(), static_cast<std::size_t>(n));
      },
      [whole = std::move(whole)](bool success) {
        if (success && whole) whole();
      });
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A tarball's path as one file name of the cache: "/" cannot be in a name.
std::string cacheName(const std::string& path) {
  std::string name = path;
  for (char& c : name)
    if (c == '/') c = '!';
  return name;
}

}  // namespace

std::string npmConfiguredRegistry() {
  FILE* p = ::popen("npm config get registry 2>/dev/null", "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (::pclose(p) != 0) return {};
  std::string registry(trimSpace(out));
  while (registry.ends_with('/')) registry.pop_back();
  return registry.starts_with("http") ? registry : std::string();
}

RealMirrors::RealMirrors(RealMirrorsOptions options) : options_(std::move(options)) {
  upstream_ = options_.upstream.empty() ? npmConfiguredRegistry() : options_.upstream;
  if (upstream_.empty()) throw std::runtime_error("npm config get registry gave no registry");
  registryOrigin_ = build::kNpmRegistry;
  registryHost_ = hostAndPath(registryOrigin_).first;
  std::tie(mirrorHost_, mirrorPath_) = hostAndPath(build::kNodeDist);
  fs::create_directories(options_.tarballCache);
  ca_ = makeTestCa(options_.tlsDir, {registryHost_, mirrorHost_});
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The machine's own proxy for the upstream registry, read now: a test may
  // later point this process's proxy variables at the fakes for a child.
  for (const char* name : {"https_proxy", "HTTPS_PROXY"})
    if (const char* v = std::getenv(name); v != nullptr && upstreamProxy_.empty())
      upstreamProxy_ = v;

  server_ = std::make_unique<httplib::SSLServer>(ca_.certFile.c_str(), ca_.keyFile.c_str());
  if (!server_->is_valid()) throw std::runtime_error("the TLS server did not take its certificate");
  server_->set_keep_alive_timeout(30);
  server_->set_read_timeout(60, 0);
  server_->set_write_timeout(300, 0);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::string host = asciiLower(req.get_header_value("Host"));
    if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    const std::string target = req.target.empty() ? req.path : req.target;
    const bool mirrored = host == mirrorHost_;
    Answer a = mirrored ? mirror(req.path) : registry(target, req.get_header_value("Accept"));
    res.status = a.status;
    const std::string type = a.type.empty() ? "application/octet-stream" : a.type;
    if (a.file.empty()) {
      res.set_content(std::move(a.body), type);
      return;
    }
    std::function<void()> whole;
    if (mirrored)
      whole = [this, path = req.path] {
        std::lock_guard lock(mu_);
        mirrorServed_.push_back(path);
      };
    sendFile(res, a.file, type, std::move(whole));
  });
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the TLS server could not listen");
  serving_ = std::thread([this] { server_->listen_after_bind(); });
  proxy_ = std::make_unique<ConnectProxy>(
      std::map<std::string, int>{{registryHost_ + ":443", port}, {mirrorHost_ + ":443", port}});
}

RealMirrors::~RealMirrors() {
  proxy_.reset();
  server_->stop();
  if (serving_.joinable()) serving_.join();
}

PassThroughStats RealMirrors::stats() {
  std::lock_guard lock(mu_);
  return stats_;
}

std::vector<std::string> RealMirrors::mirrorRequests() {
  std::lock_guard lock(mu_);
  return mirrorRequests_;
}

std::vector<std::string> RealMirrors::mirrorServed() {
  std::lock_guard lock(mu_);
  return mirrorServed_;
}

RealMirrors::Answer RealMirrors::mirror(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    mirrorRequests_.push_back(path);
  }
  // Only the distribution folder, and nothing that climbs out of it.
  if (!path.starts_with(mirrorPath_) || path.find("..") != std::string::npos)
    return {404, "text/plain", "not found"};
  const fs::path file =
      fs::path(options_.nodeMirror) / "mirrors/node" / path.substr(mirrorPath_.size());
  if (!fs::is_regular_file(file)) return {404, "text/plain", "not found"};
  const std::string type = path.ends_with(".json")  ? "application/json"
                           : path.ends_with(".txt") ? "text/plain"
                                                    : "application/gzip";
  return {200, type, {}, file.string()};
}

RealMirrors::Answer RealMirrors::fetch(const std::string& url, const std::string& accept) {
  Answer a;
  CURL* h = curl_easy_init();
  if (h == nullptr) return a;
  curl_slist* headers = nullptr;
  if (!accept.empty()) headers = curl_slist_append(headers, ("Accept: " + accept).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An empty text means a direct connection, whatever the environment says.
  curl_easy_setopt(h, CURLOPT_PROXY, upstreamProxy_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    a.status = static_cast<int>(status);
    char* type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) a.type = type;
  } else {
    a.body = std::string("upstream: ") + curl_easy_strerror(code);
    a.type = "text/plain";
    std::lock_guard lock(mu_);
    stats_.failures.push_back(url + ": " + curl_easy_strerror(code));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return a;
}

RealMirrors::Answer RealMirrors::registry(const std::string& target, const std::string& accept) {
  const std::string path = target.substr(0, target.find('?'));
  // Tarballs never change under their name: one fetched once is served from
  // the cache on every later run.
  if (path.find("/-/") != std::string::npos && path.ends_with(".tgz")) {
    const fs::path cached = fs::path(options_.tarballCache) / cacheName(path);
    {
      std::lock_guard lock(mu_);
      stats_.tarballs.push_back(path);
    }
    if (fs::is_regular_file(cached)) return {200, "application/octet-stream", {}, cached.string()};
    Answer a = fetch(upstream_ + target, "");
    if (a.status == 200) {
      std::lock_guard lock(mu_);
      ++stats_.upstreamTarballs;
      // Written aside and renamed, so a cut run leaves no half tarball; the
      // name carries the process too, since runs in other checkouts share
      // the cache.
      const fs::path part = cached.string() + ".part-" + std::to_string(::getpid()) + "-" +
                            std::to_string(stats_.upstreamTarballs);
      std::ofstream(part, std::ios::binary) << a.body;
      std::error_code ec;
      fs::rename(part, cached, ec);
    } else if (a.status != 502) {
      std::lock_guard lock(mu_);
      stats_.failures.push_back(path + ": status " + std::to_string(a.status));
    }
    return a;
  }
  {
    std::lock_guard lock(mu_);
    stats_.documents.push_back(path);
  }
  Answer a = fetch(upstream_ + target, accept);
  // Every URL of the upstream registry in a document now names the build's
  // registry, so npm asks us for the tarballs too.
  replaceAll(a.body, upstream_ + "/", registryOrigin_ + "/");
  return a;
}

}  // namespace qv::testing
