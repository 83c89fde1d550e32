// A stand-in for the relay service: a stateful HTTP server on a loopback port
// with accounts, one-time tickets, client credentials, per-agent relay keys,
// tiers, balances, usage history and model catalogs. It records every request
// and can be told, per endpoint, to answer otherwise: another status or body,
// a delay, holding the request until released, dropping the connection, an
// over-long body or a redirect. Besides the service it serves files: bytes a
// test sets at a path (the update feed and its packages), or the files of a
// folder.
//
// Tests start one in-process on an ephemeral port; the fake-relay program
// serves one on 127.0.0.1:47380 and takes its instructions through the
// control API under /__fake/ (see controlHelp()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/build_config.h"
#include "base/http.h"
#include "base/result.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qv::testing {

// One request as the fake saw it.
struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  HttpHeaders headers;  // names lower-cased, in arrival order
  std::string body;     // raw bytes
  // First header of that name (any case), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The body parsed as JSON, or a discarded value when it is not JSON.
  nlohmann::json json() const;
};

// How to answer requests to one endpoint instead of the normal answer.
struct Script {
  int status = 0;                   // 0: the endpoint's own status
  std::optional<std::string> body;  // nullopt: the endpoint's own body
  HttpHeaders headers;              // added to the answer
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hold = false;                // wait until release() (at most 30 s)
  bool drop = false;                // close the connection without an answer
  bool dropAfterHeaders = false;    // send status and headers, then close
  std::size_t overlong = 0;         // answer a JSON body of at least this many bytes
  std::string redirect;             // answer 302 (or status) with this Location
  int times = -1;                   // requests it applies to; -1: until cleared
};

// How the bytes of a served file go out.
struct Delivery {
  bool noLength = false;     // chunked transfer coding, no Content-Length
  std::size_t chunk = 0;     // bytes per write; 0: all in one
  std::chrono::milliseconds chunkDelay{0};  // a pause before each write
};

// A service line with its label.
struct Tier {
  std::string name;
  std::string label;
  bool recommended = false;
};

// One account of the service.
struct Account {
  std::string id;
  std::string label = "演示账户";
  // balance_cny as it goes on the wire: a JSON number or a JSON string.
  nlohmann::json balance = 88.5;
  bool balanceLow = false;
  std::string tier = "default";
  bool stopped = false;   // balance answers 401 with stopped
  bool disabled = false;  // balance answers 403 with account_disabled
  nlohmann::json workspace;  // null or {"kind","label","team_id"}
  std::string todayCost = "1.25";
  int todayRequests = 12;
  std::int64_t todayTokens = 34567;
};

class FakeRelay {
 public:
  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // Listens on host:port (port 0: an ephemeral one) and serves on a thread of
  // its own. withControl adds the /__fake/ control API.
  Status start(int port = 0, const std::string& host = "127.0.0.1", bool withControl = false);
  // Releases held requests and stops serving. Called by the destructor.
  void stop();
  // Blocks until stop() is called from another thread (the program's loop).
  void wait();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing slash.
  std::string origin() const;

  // State. The fake starts with one account "demo" and its tiers.
  Account& account(const std::string& id = "demo");
  void setTiers(std::vector<Tier> tiers);
  // A one-time ticket that claims the agent's key of the account.
  std::string mintTicket(const std::string& agent, const std::string& account = "demo");
  // The relay key of an agent of an account (made on first use).
  std::string keyFor(const std::string& agent, const std::string& account = "demo");
  // A client credential of the account, as a claim hands it out.
  std::string clientAuthFor(const std::string& account = "demo");
  // Forgets a key or credential, so the service refuses it.
  void revoke(const std::string& keyOrCredential);
  // The model catalog the agent's key gets for a tier (data of the reply).
  void setCatalog(const std::string& agent, const std::string& tier, nlohmann::json catalog);
  void setSupportEmail(nlohmann::json email);  // a text or null
  // The skill catalog every valid relay key gets (data of the reply).
  void setSkillCatalog(nlohmann::json data);
  // The package a skill's download answers with; a locked one is refused
  // with 403 SKILL_PREMIUM_LOCKED. The answer carries the package's
  // X-Content-SHA256.
  // digest: the header to send, nullopt for the package's own, "" for none.
  void setSkillPackage(const std::string& slug, std::string zip, bool locked = false,
                       std::optional<std::string> digest = std::nullopt);
  // When false, claims hand out no client_auth.
  void setIssueClientAuth(bool on);
  // Progress reports received: ticket, beat (-1 when left out), status, error.
  struct Progress {
    std::string ticket;
    int beat = -1;
    std::string status;
    std::string error;
  };
  std::vector<Progress> progress() const;

  // Files: GET (and HEAD) of a path that no endpoint of the service answers
  // gets these bytes with 200. Bytes set by serve() come first, then the
  // files under the folder, read at request time; a path that would leave the
  // folder, also through a symbolic link, is not found.
  void serve(const std::string& path, std::string body, std::string contentType = "application/octet-stream",
             Delivery delivery = {});
  Status serveFolder(const std::string& dir);

  // Scripts, keyed by method and path ("GET", "/v1/models"); method "*"
  // matches every method.
  void script(const std::string& method, const std::string& path, Script s);
  void clearScripts();
  // Lets every held request go on.
  void release();
  // How many requests are held right now.
  int held() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  void clearRequests();

  // The text of every streamed answer of /v1/messages and /v1/responses
  // (requests with "stream": true, as the agents send them).
  static constexpr char kStreamedReply[] = "Hello from the fake relay.";

  // Text describing the control API of the program.
  static std::string controlHelp();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    HttpHeaders headers;
    std::string contentType = "application/json";
    Delivery delivery;
  };
  struct Served {
    std::string body, contentType;
    Delivery delivery;
  };
  std::optional<Answer> file(const RecordedRequest& r);
  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Script> takeScript(const std::string& method, const std::string& path);
  // The service's answer to a request: the first route of the table that
  // matches it, else a file the test gave, else 404.
  Answer route(const RecordedRequest& r);
  struct Call;
  struct Route;
  static Answer reply(int status, const nlohmann::json& body);
  // The routes of the service, one handler each.
  Answer onClaim(const Call& c);
  Answer onClientToken(const Call& c);
  Answer onProgress(const Call& c);
  Answer onModels(const Call& c);
  Answer onCatalog(const Call& c);
  Answer onBalance(const Call& c);
  Answer onUsage(const Call& c);
  Answer onTier(const Call& c);
  Answer onSkills(const Call& c);
  Answer onSkillDownload(const Call& c);
  Answer onStatus(const Call&);
  Answer onChat(const Call& c);
  Answer streamedChat(const std::string& path, const std::string& model);
  Answer control(const RecordedRequest& r);
  // Account and agent of a relay key, or of a client credential (agent empty).
  std::optional<std::pair<std::string, std::string>> bearerOwner(const RecordedRequest& r, bool allowCredential);
  nlohmann::json catalogFor(const std::string& agent, const std::string& tier) const;
  nlohmann::json tiersJSON() const;
  std::string token(const std::string& prefix);
  void dropConnection(const httplib::Request& req);
  // Shuts down the server's connections from peerPort (every one when < 0).
  void shutdownConnections(int peerPort);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool control_ = false;

  mutable std::mutex mu_;
  std::condition_variable holdCv_;
  int held_ = 0;
  std::uint64_t releaseGen_ = 0;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Script> scripts_;
  std::map<std::string, Served> served_;
  std::string folder_;  // canonical; empty: none
  std::map<std::string, Account> accounts_;
  std::vector<Tier> tiers_;
  struct Ticket {
    std::string account, agent;
    bool used = false;
  };
  std::map<std::string, Ticket> tickets_;
  std::map<std::string, std::pair<std::string, std::string>> keys_;  // key -> account, agent
  std::map<std::string, std::string> credentials_;                   // credential -> account
  std::map<std::pair<std::string, std::string>, nlohmann::json> catalogs_;
  nlohmann::json supportEmail_ = "support@relay.example";
  nlohmann::json skillCatalog_;
  struct SkillPackage {
    std::string zip;
    bool locked = false;
    std::optional<std::string> digest;
  };
  std::map<std::string, SkillPackage> skillPackages_;
  bool issueClientAuth_ = true;
  std::vector<Progress> progress_;
  std::uint64_t counter_ = 0;
};

}  // namespace qv::testing

namespace qv::testing {
// True in CI (CI=true), where a test that cannot run must fail, not skip.
inline bool runningInCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}
}  // namespace qv::testing

// In a test body: a fake relay `relay` on a port of its own, whose origin,
// named `origin`, is the test origin of every engine this test starts from
// now on (through the development variable). Skips the test in a build that
// has no such variable.
#define QV_SERVE_TEST_ORIGIN(origin, relay)                                                 \
  if (::qv::build::kTestOriginEnv[0] == '\0') GTEST_SKIP() << "a build without a test origin"; \
  ::qv::testing::FakeRelay relay;                                                           \
  ASSERT_TRUE(relay.start(0));                                                              \
  const std::string origin = relay.origin();                                                \
  ::qv::testing::ScopedEnv relay##Origin(::qv::build::kTestOriginEnv, origin.c_str())
