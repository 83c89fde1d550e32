// The build's npm registry and Node.js mirror hosts served for real on
// loopback, for the suite that installs the genuine command-line tools:
// a CONNECT proxy takes both hosts to one TLS server (its certificate from a
// CA made for the run). The registry host passes every request on to the
// registry this machine's npm client is configured with, with the tarball
// URLs of its documents rewritten to the build's registry; tarballs are kept
// in a cache folder so a later run fetches each one once. The mirror host
// serves a Node.js distribution folder from disk.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/tls_fakes.h"

namespace httplib {
class SSLServer;
}

namespace qv::testing {

struct RealMirrorsOptions {
  // The folder holding mirrors/node/ (index.json and the release folders).
  std::string nodeMirror{};
  // Where tarballs fetched from the upstream registry are kept between runs.
  std::string tarballCache{};
  // A fresh folder for the CA and the certificates of this run.
  std::string tlsDir{};
  // The registry passed on to, with no trailing "/"; empty: the answer of
  // `npm config get registry`.
  std::string upstream{};
};

// What the registry host was asked for, for the checks of a test.
struct PassThroughStats {
  std::vector<std::string> documents;  // package documents, by path
  std::vector<std::string> tarballs;   // tarball paths, each time asked
  int upstreamTarballs = 0;            // tarballs fetched upstream (not from the cache)
  std::vector<std::string> failures;   // upstream fetches that failed, with why
};

class RealMirrors {
 public:
  explicit RealMirrors(RealMirrorsOptions options);
  ~RealMirrors();
  RealMirrors(const RealMirrors&) = delete;
  RealMirrors& operator=(const RealMirrors&) = delete;

  const TestCa& ca() const { return ca_; }
  std::string proxyUrl() const { return proxy_->url(); }
  ConnectProxy& proxy() { return *proxy_; }
  const std::string& upstream() const { return upstream_; }
  PassThroughStats stats();
  // The paths the mirror host was asked for, in order.
  std::vector<std::string> mirrorRequests();
  // The paths whose answers the mirror host sent to their end, in order: a
  // transfer the client gave up on and asked for again is asked twice but
  // sent whole once.
  std::vector<std::string> mirrorServed();

 private:
  struct Answer {
    int status = 502;
    std::string type;
    std::string body;
    // When set, the answer is this file, sent from disk piece by piece
    // (body is not used).
    std::string file{};
  };
  Answer registry(const std::string& target, const std::string& accept);
  Answer mirror(const std::string& path);
  Answer fetch(const std::string& url, const std::string& accept);

  RealMirrorsOptions options_;
  std::string upstream_;
  std::string upstreamProxy_;
  std::string registryHost_, registryOrigin_, mirrorHost_, mirrorPath_;
  TestCa ca_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread serving_;
  std::unique_ptr<ConnectProxy> proxy_;
  std::mutex mu_;
  PassThroughStats stats_;
  std::vector<std::string> mirrorRequests_;
  std::vector<std::string> mirrorServed_;
};

// The registry this machine's npm client is configured with, without its
// trailing "/"; empty when npm does not answer.
std::string npmConfiguredRegistry();

}  // namespace qv::testing
