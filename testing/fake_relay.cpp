#include "testing/fake_relay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"

namespace qv::testing {

using nlohmann::json;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

json defaultModels(const std::string& agent) {
  if (agent == "codex") {
    return json::array({
        {{"id", "gpt-5.6-sol"}, {"display_name", "GPT-5.6 Sol"}, {"vendor", "openai"}, {"context_window", 400000},
         {"is_latest", true}, {"is_recommended", true}},
        {{"id", "gpt-5.6-mini"}, {"display_name", "GPT-5.6 Mini"}, {"vendor", "openai"}, {"context_window", 200000}},
    });
  }
  return json::array({
      {{"id", "claude-sonnet-4-5"}, {"display_name", "Claude Sonnet 4.5"}, {"vendor", "anthropic"},
       {"context_window", 200000}, {"is_recommended", true}},
      {{"id", "claude-opus-4-1"}, {"display_name", "Claude Opus 4.1"}, {"vendor", "anthropic"},
       {"context_window", 200000}},
      {{"id", "claude-haiku-4-5"}, {"display_name", "Claude Haiku 4.5"}, {"vendor", "anthropic"},
       {"context_window", 200000}},
      {{"id", "glm-4.6"}, {"display_name", "GLM 4.6"}, {"vendor", "zhipu"}, {"context_window", 128000},
       {"is_cn_alternative", true}},
  });
}

json answerJSON(bool success, json data) {
  json out = {{"success", success}};
  if (!data.is_null()) out["data"] = std::move(data);
  return out;
}

json failureJSON(const std::string& message) { return {{"success", false}, {"message", message}}; }

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [n, v] : headers)
    if (n == want) return v;
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  std::string want = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == want; });
}

json RecordedRequest::json() const { return json::parse(body, nullptr, false); }

namespace {

la_ssize_t appendZip(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// A zip holding one skill folder with its SKILL.md, the package the fake
// serves for its free catalog item until a test sets another.
std::string skillPackage(const std::string& folder, const std::string& skillMd) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendZip, nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, (folder + "/SKILL.md").c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(skillMd.size()));
  archive_write_header(a, e);
  archive_write_data(a, skillMd.data(), skillMd.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

FakeRelay::FakeRelay() {
  accounts_["demo"].id = "demo";
  tiers_ = {{"default", "默认线路", true}, {"fast", "高速线路", false}};
  // One free and one premium item; their packages are set by tests.
  skillCatalog_ = {
      {"categories", json::array({{{"id", "docs"}, {"label", "文档"}}})},
      {"items", json::array({{{"id", 1}, {"slug", "pdf-tools"}, {"title", "PDF 工具"}, {"category", "docs"},
                              {"tier", "free"}, {"summary", "读写 PDF"},
                              {"supported_agents", json::array({"claude", "codex"})},
                              {"has_zip", true}, {"unlocked", true}, {"install_count", 12}},
                             {{"id", 2}, {"slug", "deck-pro"}, {"title", "演示文稿"}, {"category", "docs"},
                              {"tier", "premium"}, {"summary", "做幻灯片"},
                              {"supported_agents", json::array({"claude"})},
                              {"has_zip", true}, {"unlocked", false}}})},
      {"entitlement", {{"authenticated", true}, {"paid_fen", 0}, {"threshold_fen", 3000}}}};
  skillPackages_["pdf-tools"] = {skillPackage("pdf-tools", "---\nname: PDF 工具\ndescription: 读写 PDF\n---\n"), false, {}};
  skillPackages_["deck-pro"] = {skillPackage("deck-pro", "---\nname: 演示文稿\n---\n"), true, {}};
}

FakeRelay::~FakeRelay() { stop(); }

Status FakeRelay::start(int port, const std::string& host, bool withControl) {
  control_ = withControl;
  server_ = std::make_unique<httplib::Server>();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->Options(".*", handler);
  server_->set_tcp_nodelay(true);
  // The library's default on Linux is SO_REUSEPORT alone, which lets a second
  // listener share the port and still refuses the port while connections of
  // the previous fake sit in TIME_WAIT; tests that serve the fixed origin one
  // after another need the opposite of both.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port(host.c_str());
    if (port_ <= 0) return fail("fake relay: cannot bind a loopback port");
  } else {
    if (!server_->bind_to_port(host.c_str(), port)) return fail("fake relay: cannot bind port " + std::to_string(port));
    port_ = port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return ok();
}

void FakeRelay::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ++releaseGen_;
  }
  holdCv_.notify_all();
  // Idle keep-alive connections would hold the server's workers for seconds;
  // ending them lets stop return at once.
  if (server_) shutdownConnections(-1);
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeRelay::wait() {
  if (thread_.joinable()) thread_.join();
}

std::string FakeRelay::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

Account& FakeRelay::account(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& a = accounts_[id];
  a.id = id;
  return a;
}

void FakeRelay::setTiers(std::vector<Tier> tiers) {
  std::lock_guard lock(mu_);
  tiers_ = std::move(tiers);
}

std::string FakeRelay::token(const std::string& prefix) {
  auto r = randomHex(16);
  std::string hex = r ? *r : std::to_string(++counter_) + "0000000000000000";
  return prefix + hex;
}

std::string FakeRelay::mintTicket(const std::string& agent, const std::string& account) {
  std::string t = token("qvt_");
  std::lock_guard lock(mu_);
  accounts_[account].id = account;
  tickets_[t] = Ticket{account, agent, false};
  return t;
}

std::string FakeRelay::keyFor(const std::string& agent, const std::string& account) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, owner] : keys_)
      if (owner.first == account && owner.second == agent) return k;
  }
  std::string k = token("sk-qv-" + agent + "-");
  std::lock_guard lock(mu_);
  accounts_[account].id = account;
  keys_[k] = {account, agent};
  return k;
}

std::string FakeRelay::clientAuthFor(const std::string& account) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [c, owner] : credentials_)
      if (owner == account) return c;
  }
  std::string c = token("qvc_");
  std::lock_guard lock(mu_);
  credentials_[c] = account;
  return c;
}

void FakeRelay::revoke(const std::string& keyOrCredential) {
  std::lock_guard lock(mu_);
  keys_.erase(keyOrCredential);
  credentials_.erase(keyOrCredential);
}

void FakeRelay::setCatalog(const std::string& agent, const std::string& tier, json catalog) {
  std::lock_guard lock(mu_);
  catalogs_[{agent, tier}] = std::move(catalog);
}

void FakeRelay::setSkillCatalog(json data) {
  std::lock_guard lock(mu_);
  skillCatalog_ = std::move(data);
}

void FakeRelay::setSkillPackage(const std::string& slug, std::string zip, bool locked,
                                std::optional<std::string> digest) {
  std::lock_guard lock(mu_);
  skillPackages_[slug] = SkillPackage{std::move(zip), locked, std::move(digest)};
}

void FakeRelay::setSupportEmail(json email) {
  std::lock_guard lock(mu_);
  supportEmail_ = std::move(email);
}

void FakeRelay::setIssueClientAuth(bool on) {
  std::lock_guard lock(mu_);
  issueClientAuth_ = on;
}

std::vector<FakeRelay::Progress> FakeRelay::progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

void FakeRelay::script(const std::string& method, const std::string& path, Script s) {
  std::lock_guard lock(mu_);
  scripts_[{method, path}] = std::move(s);
}

void FakeRelay::clearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

void FakeRelay::release() {
  {
    std::lock_guard lock(mu_);
    ++releaseGen_;
  }
  holdCv_.notify_all();
}

int FakeRelay::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::vector<RecordedRequest> FakeRelay::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeRelay::requestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeRelay::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeRelay::serve(const std::string& path, std::string body, std::string contentType, Delivery delivery) {
  std::lock_guard lock(mu_);
  served_[path] = Served{std::move(body), std::move(contentType), delivery};
}

Status FakeRelay::serveFolder(const std::string& dir) {
  std::error_code ec;
  auto root = std::filesystem::canonical(dir, ec);
  if (ec || !std::filesystem::is_directory(root)) return fail("fake relay: " + dir + " is not a folder");
  std::lock_guard lock(mu_);
  folder_ = root.string();
  return ok();
}

std::optional<FakeRelay::Answer> FakeRelay::file(const RecordedRequest& r) {
  if (r.method != "GET" && r.method != "HEAD") return std::nullopt;
  std::string root;
  {
    std::lock_guard lock(mu_);
    if (auto it = served_.find(r.path); it != served_.end())
      return Answer{200, it->second.body, {}, it->second.contentType, it->second.delivery};
    root = folder_;
  }
  if (root.empty() || !r.path.starts_with("/") || r.path.find('\0') != std::string::npos) return std::nullopt;
  // The request path is already percent-decoded. Resolving every link and
  // dot-dot and then comparing with the folder keeps each answer inside it.
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::canonical(fs::path(root) / r.path.substr(1), ec);
  if (ec || !fs::is_regular_file(p, ec)) return std::nullopt;
  if (!p.native().starts_with(root.ends_with('/') ? root : root + "/")) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body{std::istreambuf_iterator<char>(in), {}};
  std::string name = p.filename().string();
  std::string type = name.ends_with(".json") ? "application/json"
                     : name.ends_with(".gz") ? "application/gzip"
                                             : "application/octet-stream";
  return Answer{200, std::move(body), {}, type, Delivery{}};
}

std::optional<Script> FakeRelay::takeScript(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = scripts_.find({method, path});
  if (it == scripts_.end()) it = scripts_.find({"*", path});
  if (it == scripts_.end()) return std::nullopt;
  Script s = it->second;
  if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
  return s;
}

// httplib keeps the connection's socket to itself; the fake finds it by its
// two port numbers and shuts it down, so the client sees the connection end
// without an answer.
void FakeRelay::dropConnection(const httplib::Request& req) { shutdownConnections(req.remote_port); }

void FakeRelay::shutdownConnections(int peerPort) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto portOf = [](const sockaddr_storage& s) -> int {
      if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
      if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
      return -1;
    };
    if (portOf(local) == port_ && (peerPort < 0 || portOf(peer) == peerPort)) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      shutdown(fd, SHUT_RDWR);
    }
  }
  closedir(d);
}

void FakeRelay::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [n, v] : req.headers) {
    // httplib adds these itself; they did not come from the client.
    if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
    r.headers.emplace_back(lower(n), v);
  }
  r.body = req.body;
  bool isControl = control_ && r.path.starts_with("/__fake/");
  if (!isControl) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }

  Answer a;
  std::optional<Script> s = isControl ? std::nullopt : takeScript(r.method, r.path);
  if (s) {
    if (s->delay.count() > 0) std::this_thread::sleep_for(s->delay);
    if (s->hold) {
      std::unique_lock lock(mu_);
      std::uint64_t gen = releaseGen_;
      ++held_;
      holdCv_.wait_for(lock, std::chrono::seconds(30), [&] { return releaseGen_ != gen || stopping_; });
      --held_;
    }
    if (s->drop) {
      dropConnection(req);
      res.status = 500;
      return;
    }
  }
  a = isControl ? control(r) : route(r);
  if (s) {
    if (s->status != 0) a.status = s->status;
    if (s->body) a.body = *s->body;
    if (s->overlong > 0) {
      std::string pad(s->overlong, 'x');
      a.body = R"({"success":true,"data":{"key":"sk-qv-padding","token":"qvt_padding","pad":")" + pad + R"("}})";
    }
    if (!s->redirect.empty()) {
      if (s->status == 0) a.status = 302;
      a.headers.emplace_back("Location", s->redirect);
    }
    for (const auto& h : s->headers) a.headers.push_back(h);
  }
  res.status = a.status;
  for (const auto& [n, v] : a.headers) res.set_header(n, v);
  if (s && s->dropAfterHeaders) {
    std::size_t n = a.body.size() + 1024;
    res.set_content_provider(n, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  const Delivery d = a.delivery;
  if (d.noLength || (!a.body.empty() && (d.chunk > 0 || d.chunkDelay.count() > 0))) {
    auto body = std::make_shared<const std::string>(std::move(a.body));
    // A pause ends early when the fake stops, so a slow download never holds
    // stop() up.
    auto piece = [this, body, d](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      if (d.chunkDelay.count() > 0) {
        std::unique_lock lock(mu_);
        if (holdCv_.wait_for(lock, d.chunkDelay, [&] { return stopping_; })) return false;
      }
      std::size_t n = d.chunk > 0 ? std::min(d.chunk, body->size() - offset) : body->size() - offset;
      return sink.write(body->data() + offset, n);
    };
    if (d.noLength)
      res.set_chunked_content_provider(a.contentType, piece);
    else
      res.set_content_provider(body->size(), a.contentType,
                               [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return piece(offset, sink);
                               });
    return;
  }
  res.set_content(a.body, a.contentType);
}

std::optional<std::pair<std::string, std::string>> FakeRelay::bearerOwner(const RecordedRequest& r,
                                                                          bool allowCredential) {
  std::string auth = r.header("authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  std::string value = auth.substr(7);
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(value); it != keys_.end()) return it->second;
  if (allowCredential)
    if (auto it = credentials_.find(value); it != credentials_.end()) return std::pair{it->second, std::string()};
  return std::nullopt;
}

json FakeRelay::tiersJSON() const {
  json out = json::array();
  for (const auto& t : tiers_) {
    json o = {{"name", t.name}, {"label", t.label}};
    if (t.recommended) o["recommended"] = true;
    out.push_back(o);
  }
  return out;
}

json FakeRelay::catalogFor(const std::string& agent, const std::string& tier) const {
  if (auto it = catalogs_.find({agent, tier}); it != catalogs_.end()) return it->second;
  json models = defaultModels(agent);
  json c = {{"enabled", true},     {"source", "fake-relay"},
            {"version", 1},        {"agent", agent},
            {"tier", tier},        {"default_model", models[0]["id"]},
            {"models", models}};
  if (agent == "claude") {
    c["claude_mode"] = "native";
    c["claude_slots"] = {{"primary", "claude-sonnet-4-5"},
                         {"sonnet", "claude-sonnet-4-5"},
                         {"opus", "claude-opus-4-1"},
                         {"haiku", "claude-haiku-4-5"}};
    c["cn_alternatives"] = json::array({models[3]});
  }
  return c;
}

// One request as the routes see it: the request and its JSON body.
struct FakeRelay::Call {
  const RecordedRequest& r;
  json body;
  // A member of the body; null when the body is no object or lacks it.
  json field(const char* k) const {
    return body.is_object() && body.contains(k) ? body[k] : json();
  }
};

// A route of the service: the method and the whole path, or the path's start
// and end when a part in between names something (a skill's slug).
struct FakeRelay::Route {
  const char* method;
  const char* path;
  const char* suffix;
  Answer (FakeRelay::*handle)(const Call&);
  bool matches(const RecordedRequest& r) const {
    if (r.method != method) return false;
    if (!suffix) return r.path == path;
    return r.path.starts_with(path) && r.path.ends_with(suffix);
  }
};

FakeRelay::Answer FakeRelay::reply(int status, const json& body) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

FakeRelay::Answer FakeRelay::route(const RecordedRequest& r) {
  static const Route kRoutes[] = {
      {"POST", "/api/install/claim", nullptr, &FakeRelay::onClaim},
      {"POST", "/api/install/client/token", nullptr, &FakeRelay::onClientToken},
      {"POST", "/api/install/progress", nullptr, &FakeRelay::onProgress},
      {"GET", "/v1/models", nullptr, &FakeRelay::onModels},
      {"GET", "/api/install/catalog", nullptr, &FakeRelay::onCatalog},
      {"GET", "/api/install/balance", nullptr, &FakeRelay::onBalance},
      {"GET", "/api/install/usage", nullptr, &FakeRelay::onUsage},
      {"PUT", "/api/install/tier", nullptr, &FakeRelay::onTier},
      {"GET", "/api/install/skills", nullptr, &FakeRelay::onSkills},
      {"GET", "/api/install/skills/", "/download", &FakeRelay::onSkillDownload},
      {"GET", "/api/status", nullptr, &FakeRelay::onStatus},
      {"POST", "/v1/messages", nullptr, &FakeRelay::onChat},
      {"POST", "/v1/responses", nullptr, &FakeRelay::onChat},
  };
  const Call call{r, r.json()};
  for (const Route& route : kRoutes)
    if (route.matches(r)) return (this->*route.handle)(call);
  if (auto f = file(r)) return *f;
  return reply(404, failureJSON("not found"));
}

FakeRelay::Answer FakeRelay::onClaim(const Call& c) {
  json t = c.field("token");
  if (!t.is_string()) return reply(400, failureJSON("缺少 token"));
  std::string account, agent;
  {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(t.get<std::string>());
    if (it == tickets_.end()) return reply(404, failureJSON("连接码不存在"));
    if (it->second.used) return reply(410, failureJSON("连接码已使用"));
    it->second.used = true;
    account = it->second.account;
    agent = it->second.agent;
  }
  std::string key = keyFor(agent, account);
  bool issue;
  {
    std::lock_guard lock(mu_);
    issue = issueClientAuth_;
  }
  std::string cred = issue && c.field("client") == true ? clientAuthFor(account) : std::string();
  return reply(200, answerJSON(true, {{"key", key}, {"client_auth", cred}, {"agent", agent}}));
}

FakeRelay::Answer FakeRelay::onClientToken(const Call& c) {
  auto owner = bearerOwner(c.r, true);
  if (!owner || !owner->second.empty()) return reply(401, failureJSON("凭证无效"));
  json agent = c.field("agent");
  if (agent != "claude" && agent != "codex") return reply(400, failureJSON("助手无效"));
  return reply(200,
               answerJSON(true, {{"token", mintTicket(agent.get<std::string>(), owner->first)}}));
}

FakeRelay::Answer FakeRelay::onProgress(const Call& c) {
  Progress p;
  if (c.field("token").is_string()) p.ticket = c.field("token").get<std::string>();
  if (c.field("beat").is_number_integer()) p.beat = c.field("beat").get<int>();
  if (c.field("status").is_string()) p.status = c.field("status").get<std::string>();
  if (c.field("error").is_string()) p.error = c.field("error").get<std::string>();
  std::lock_guard lock(mu_);
  progress_.push_back(p);
  return reply(200, answerJSON(true, nullptr));
}

FakeRelay::Answer FakeRelay::onModels(const Call& c) {
  auto owner = bearerOwner(c.r, false);
  if (!owner) return reply(401, {{"error", {{"message", "invalid api key"}}}});
  json data = json::array();
  for (const auto& m : defaultModels(owner->second))
    data.push_back({{"id", m["id"]}, {"object", "model"}});
  return reply(200, {{"object", "list"}, {"success", true}, {"data", data}});
}

FakeRelay::Answer FakeRelay::onCatalog(const Call& c) {
  auto owner = bearerOwner(c.r, false);
  if (!owner) return reply(401, failureJSON("凭证无效"));
  std::lock_guard lock(mu_);
  return reply(200, answerJSON(true, catalogFor(owner->second, accounts_[owner->first].tier)));
}

FakeRelay::Answer FakeRelay::onBalance(const Call& c) {
  auto owner = bearerOwner(c.r, true);
  if (!owner) return reply(401, failureJSON("凭证无效"));
  std::lock_guard lock(mu_);
  const Account& a = accounts_[owner->first];
  if (a.stopped)
    return reply(401, {{"success", false}, {"stopped", true}, {"message", "账户已停用"}});
  if (a.disabled)
    return reply(403, {{"success", false}, {"account_disabled", true}, {"message", "账户已禁用"}});
  json data = {{"balance_cny", a.balance},
               {"balance_low", a.balanceLow},
               {"tier", a.tier},
               {"tiers", tiersJSON()},
               {"account_label", a.label},
               {"today_cost_cny", a.todayCost},
               {"today_requests", a.todayRequests},
               {"today_tokens", a.todayTokens}};
  if (!a.workspace.is_null()) data["workspace"] = a.workspace;
  return reply(200, answerJSON(true, data));
}

FakeRelay::Answer FakeRelay::onUsage(const Call& c) {
  auto owner = bearerOwner(c.r, false);
  if (!owner) return reply(401, failureJSON("凭证无效"));
  std::string range = "24h";
  if (auto p = c.r.query.find("range="); p != std::string::npos)
    range = c.r.query.substr(p + 6, c.r.query.find('&', p) - p - 6);
  json data = {
      {"range", range},
      {"cost_cny", "3.20"},
      {"requests", 42},
      {"tokens", 123456},
      {"prompt_tokens", 100000},
      {"completion_tokens", 23456},
      {"heatmap",
       json::array(
           {{{"date", "2026-12-14"}, {"requests", 30}, {"tokens", 90000}, {"cost_cny", "2.10"}},
            {{"date", "2026-12-15"}, {"requests", 12}, {"tokens", 33456}, {"cost_cny", "1.10"}}})},
      {"logs",
       json::array({{{"id", 1},
                     {"created_at", 1765785600},
                     {"model", owner->second == "codex" ? "gpt-5.6-sol" : "claude-sonnet-4-5"},
                     {"prompt_tokens", 1200},
                     {"completion_tokens", 300},
                     {"cost_cny", "0.05"},
                     {"use_time_ms", 2300}}})}};
  return reply(200, answerJSON(true, data));
}

FakeRelay::Answer FakeRelay::onTier(const Call& c) {
  auto owner = bearerOwner(c.r, false);
  if (!owner) return reply(401, failureJSON("凭证无效"));
  json group = c.field("group");
  std::lock_guard lock(mu_);
  bool known = group.is_string() && std::any_of(tiers_.begin(), tiers_.end(), [&](const Tier& t) {
                 return t.name == group.get<std::string>();
               });
  if (!known) return reply(400, failureJSON("没有这条线路"));
  accounts_[owner->first].tier = group.get<std::string>();
  return reply(200, answerJSON(true, {{"tier", group}, {"tiers", tiersJSON()}}));
}

FakeRelay::Answer FakeRelay::onSkills(const Call& c) {
  if (!bearerOwner(c.r, false)) return reply(401, failureJSON("凭证无效"));
  std::lock_guard lock(mu_);
  return reply(200, answerJSON(true, skillCatalog_));
}

FakeRelay::Answer FakeRelay::onSkillDownload(const Call& c) {
  if (!bearerOwner(c.r, false)) return reply(401, failureJSON("凭证无效"));
  const std::string prefix = "/api/install/skills/";
  std::string slug = c.r.path.substr(
      prefix.size(), c.r.path.size() - prefix.size() - std::string("/download").size());
  std::lock_guard lock(mu_);
  auto it = skillPackages_.find(slug);
  if (it == skillPackages_.end())
    return reply(404, {{"code", "NOT_FOUND"}, {"message", "没有这个 Skill"}});
  if (it->second.locked)
    return reply(403, {{"code", "SKILL_PREMIUM_LOCKED"}, {"message", "精品 Skill"}});
  Answer a;
  a.body = it->second.zip;
  a.contentType = "application/zip";
  std::string digest = it->second.digest.value_or(sha256Hex(a.body));
  if (!digest.empty()) a.headers.emplace_back("X-Content-SHA256", digest);
  return a;
}

FakeRelay::Answer FakeRelay::onStatus(const Call&) {
  std::lock_guard lock(mu_);
  return reply(
      200, answerJSON(true, {{"relay_support_email", supportEmail_}, {"site_name", "Fake Relay"}}));
}

FakeRelay::Answer FakeRelay::onChat(const Call& c) {
  // Claude Code sends its key as x-api-key as well; either header will do.
  auto owner = bearerOwner(c.r, false);
  if (!owner) {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(c.r.header("x-api-key")); it != keys_.end()) owner = it->second;
  }
  if (!owner)
    return reply(401,
                 {{"error", {{"type", "authentication_error"}, {"message", "invalid api key"}}}});
  std::string model = c.field("model").is_string() ? c.field("model").get<std::string>() : "";
  // The agents themselves ask for a stream of server-sent events.
  if (c.field("stream") == true) return streamedChat(c.r.path, model);
  if (c.r.path == "/v1/messages")
    return reply(200, {{"id", token("msg_")},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", model},
                       {"content", json::array({{{"type", "text"}, {"text", "OK"}}})}});
  return reply(
      200,
      {{"id", token("resp_")},
       {"object", "response"},
       {"model", model},
       {"output",
        json::array({{{"type", "message"},
                      {"content", json::array({{{"type", "output_text"}, {"text", "OK"}}})}}})},
       {"output_text", "OK"}});
}

// The smallest streams of events the Messages and the Responses API send for
// a reply of one text, as the genuine command-line tools read them.
FakeRelay::Answer FakeRelay::streamedChat(const std::string& path, const std::string& model) {
  std::vector<json> events;
  if (path == "/v1/messages") {
    const json usage = {{"input_tokens", 1}, {"output_tokens", 1}};
    events = {
        {{"type", "message_start"},
         {"message",
          {{"id", token("msg_")},
           {"type", "message"},
           {"role", "assistant"},
           {"model", model},
           {"content", json::array()},
           {"stop_reason", nullptr},
           {"stop_sequence", nullptr},
           {"usage", usage}}}},
        {{"type", "content_block_start"},
         {"index", 0},
         {"content_block", {{"type", "text"}, {"text", ""}}}},
        {{"type", "content_block_delta"},
         {"index", 0},
         {"delta", {{"type", "text_delta"}, {"text", kStreamedReply}}}},
        {{"type", "content_block_stop"}, {"index", 0}},
        {{"type", "message_delta"},
         {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
         {"usage", {{"output_tokens", 1}}}},
        {{"type", "message_stop"}},
    };
  } else {
    const std::string item = token("msg_");
    const json text = {
        {"type", "output_text"}, {"text", kStreamedReply}, {"annotations", json::array()}};
    const json done = {{"id", item},
                       {"type", "message"},
                       {"status", "completed"},
                       {"role", "assistant"},
                       {"content", json::array({text})}};
    json response = {{"id", token("resp_")},
                     {"object", "response"},
                     {"status", "in_progress"},
                     {"model", model},
                     {"output", json::array()}};
    json completed = response;
    completed["status"] = "completed";
    completed["output"] = json::array({done});
    completed["usage"] = {{"input_tokens", 1},
                          {"output_tokens", 1},
                          {"total_tokens", 2},
                          {"input_tokens_details", {{"cached_tokens", 0}}},
                          {"output_tokens_details", {{"reasoning_tokens", 0}}}};
    json added = done;
    added["status"] = "in_progress";
    added["content"] = json::array();
    events = {
        {{"type", "response.created"}, {"response", response}},
        {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}},
        {{"type", "response.output_text.delta"},
         {"item_id", item},
         {"output_index", 0},
         {"content_index", 0},
         {"delta", kStreamedReply}},
        {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done}},
        {{"type", "response.completed"}, {"response", completed}},
    };
  }
  Answer a;
  a.contentType = "text/event-stream";
  for (const json& e : events)
    a.body += "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
  return a;
}

std::string FakeRelay::controlHelp() {
  return R"(Control API (JSON bodies):
  POST /__fake/ticket    {"agent":"claude","account":"demo"}  -> {"ticket":"..."}
  POST /__fake/key       {"agent":"claude","account":"demo"}  -> {"key":"..."}
  POST /__fake/client-auth {"account":"demo"}                  -> {"client_auth":"..."}
  POST /__fake/revoke    {"value":"<key or credential>"}
  POST /__fake/account   {"id":"demo","label":..,"balance":..,"balance_low":..,"tier":..,
                          "stopped":..,"disabled":..,"workspace":{..}}
  POST /__fake/script    {"method":"GET","path":"/v1/models","status":502,"body":"..","delay_ms":0,
                          "hold":false,"drop":false,"drop_after_headers":false,"overlong":0,
                          "redirect":"","times":-1,"headers":{"name":"value"}}
  POST /__fake/clear-scripts
  POST /__fake/release
  GET  /__fake/held      -> {"held":<requests held right now>}
  GET  /__fake/requests  -> [{"method","path","query","headers","body"}]
  POST /__fake/clear-requests
  GET  /__fake/progress  -> [{"ticket","beat","status","error"}]
)";
}

FakeRelay::Answer FakeRelay::control(const RecordedRequest& r) {
  auto reply = [](int status, const json& body) {
    Answer a;
    a.status = status;
    a.body = body.dump();
    return a;
  };
  json body = r.json();
  if (!body.is_object()) body = json::object();
  auto text = [&](const char* k, const char* def) {
    return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string(def);
  };
  const std::string op = r.path.substr(std::string("/__fake/").size());
  if (op == "ticket") return reply(200, {{"ticket", mintTicket(text("agent", "claude"), text("account", "demo"))}});
  if (op == "key") return reply(200, {{"key", keyFor(text("agent", "claude"), text("account", "demo"))}});
  if (op == "client-auth") return reply(200, {{"client_auth", clientAuthFor(text("account", "demo"))}});
  if (op == "revoke") {
    revoke(text("value", ""));
    return reply(200, {{"ok", true}});
  }
  if (op == "account") {
    Account& a = account(text("id", "demo"));
    std::lock_guard lock(mu_);
    if (body.contains("label") && body["label"].is_string()) a.label = body["label"];
    if (body.contains("balance")) a.balance = body["balance"];
    if (body.contains("balance_low") && body["balance_low"].is_boolean()) a.balanceLow = body["balance_low"];
    if (body.contains("tier") && body["tier"].is_string()) a.tier = body["tier"];
    if (body.contains("stopped") && body["stopped"].is_boolean()) a.stopped = body["stopped"];
    if (body.contains("disabled") && body["disabled"].is_boolean()) a.disabled = body["disabled"];
    if (body.contains("workspace")) a.workspace = body["workspace"];
    return reply(200, {{"ok", true}});
  }
  if (op == "script") {
    Script s;
    s.status = body.value("status", 0);
    if (body.contains("body") && body["body"].is_string()) s.body = body["body"].get<std::string>();
    s.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
    s.hold = body.value("hold", false);
    s.drop = body.value("drop", false);
    s.dropAfterHeaders = body.value("drop_after_headers", false);
    s.overlong = body.value("overlong", std::size_t{0});
    s.redirect = text("redirect", "");
    s.times = body.value("times", -1);
    if (body.contains("headers") && body["headers"].is_object())
      for (const auto& [k, v] : body["headers"].items())
        if (v.is_string()) s.headers.emplace_back(k, v.get<std::string>());
    script(text("method", "*"), text("path", "/"), s);
    return reply(200, {{"ok", true}});
  }
  if (op == "clear-scripts") {
    clearScripts();
    return reply(200, {{"ok", true}});
  }
  if (op == "release") {
    release();
    return reply(200, {{"ok", true}});
  }
  if (op == "held") return reply(200, {{"held", held()}});
  if (op == "requests") {
    json out = json::array();
    for (const auto& q : requests()) {
      json h = json::array();
      for (const auto& [n, v] : q.headers) h.push_back({n, v});
      out.push_back({{"method", q.method}, {"path", q.path}, {"query", q.query}, {"headers", h}, {"body", q.body}});
    }
    return reply(200, out);
  }
  if (op == "clear-requests") {
    clearRequests();
    return reply(200, {{"ok", true}});
  }
  if (op == "progress") {
    json out = json::array();
    for (const auto& p : progress())
      out.push_back({{"ticket", p.ticket}, {"beat", p.beat}, {"status", p.status}, {"error", p.error}});
    return reply(200, out);
  }
  return reply(404, {{"error", "unknown control operation"}, {"help", controlHelp()}});
}

}  // namespace qv::testing
