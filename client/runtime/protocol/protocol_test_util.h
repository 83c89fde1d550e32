// What the black-box tests of the built engine share: reading the reply to
// one request, a session of requests that also watches the pushed state, and
// stand-in command-line tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "runtime/app/app_test_util.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv::runtime::protocoltest {

using namespace std::chrono_literals;

// The reply line to the request with this id; pushed state lines in between
// are skipped.
inline Json replyTo(qv::testing::EngineProcess& engine, const std::string& id,
                    std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = engine.readLine(5s);
    if (!line) continue;
    auto j = parseJson(*line);
    if (j && jsonString(*j, "id") == id) return *j;
  }
  ADD_FAILURE() << "no reply for id " << id;
  return Json();
}

// The process environment an engine under test inherits: a home of its own,
// no XDG config folder, zsh as the login shell, and the folder of stand-in
// tools first on the PATH. The variables are put back when it goes.
//
// The engine asks pgrep whether an agent runs on this machine, and other
// tests run stand-in agents beside this one; the folder's own pgrep answers
// that none does.
struct EngineEnv {
  qv::testing::TempDir userHome, tools;
  bool noAgentRuns = [this] {
    flowtest::writeFile(tools.path() + "/pgrep", "#!/bin/sh\nexit 1\n");
    return ::chmod((tools.path() + "/pgrep").c_str(), 0755) == 0;
  }();
  qv::testing::ScopedEnv home{"HOME", userHome.path().c_str()};
  qv::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  qv::testing::ScopedEnv shell{"SHELL", "/bin/zsh"};
  qv::testing::ScopedEnv path{"PATH", (tools.path() + ":/usr/bin:/bin").c_str()};
};

// A stand-in command-line tool that answers its version probe.
inline void writeTool(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  flowtest::writeFile(path, "#!/bin/sh\necho \"" + name + " 1.0.0\"\n");
  ::chmod(path.c_str(), 0755);
}

// The agent's row of the state's status list, or none.
inline const Json* row(const Json& state, const std::string& agent) {
  if (!state.contains("statuses") || !state["statuses"].is_array()) return nullptr;
  for (const Json& r : state["statuses"])
    if (jsonString(r, "agent") == agent) return &r;
  return nullptr;
}

// Requests to the engine, each with an id of its own, and every state object
// the engine writes on the way, pushed or in a reply. A request may be left
// running while others are sent: replies are kept until they are asked for.
class EngineSession {
 public:
  explicit EngineSession(qv::testing::EngineProcess& engine) : engine_(engine) {}

  // Sends the request with an id added and returns the id at once.
  std::string send(Json request) {
    const std::string id = "r" + std::to_string(++id_);
    request["id"] = id;
    EXPECT_TRUE(engine_.send(request.dump()));
    return id;
  }
  // The reply to the request with this id; its state becomes state().
  Json wait(const std::string& id, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!replies_.contains(id) && std::chrono::steady_clock::now() < deadline) readOne();
    auto it = replies_.find(id);
    if (it == replies_.end()) {
      ADD_FAILURE() << "no reply for id " << id;
      return Json();
    }
    Json reply = std::move(it->second);
    replies_.erase(it);
    if (reply.contains("state")) state_ = reply["state"];
    return reply;
  }
  // Sends one request and returns its reply.
  Json act(Json request) { return wait(send(std::move(request))); }
  // The request's error text, "" when none.
  std::string error(Json request) { return jsonString(act(std::move(request)), "error"); }
  // Reads the engine's lines until done holds for the last state read
  // (asked after every line and every quiet second); false when the time ran
  // out first.
  bool until(const std::function<bool(const Json&)>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      readOne();
      if (done(state_)) return true;
    }
    return false;
  }

  // The last state read.
  const Json& state() const { return state_; }
  const Json& view() const { return state_["view"]; }
  std::string rowField(const std::string& agent, const char* key) const {
    const Json* r = row(state_, agent);
    if (!r) return "<no row>";
    if (r->contains(key) && r->at(key).is_boolean())
      return r->at(key).get<bool>() ? "true" : "false";
    return jsonString(*r, key);
  }
  std::uint64_t epoch() const { return state_.value("walletEpoch", std::uint64_t{0}); }

 private:
  // One line of the engine: a reply is kept, a state becomes the last one
  // read. The state it carried, if any.
  std::optional<Json> readOne() {
    auto line = engine_.readLine(1s);
    if (!line) return std::nullopt;
    auto j = parseJson(*line);
    if (!j || !j->is_object()) return std::nullopt;
    std::optional<Json> state;
    if (j->contains("state")) {
      state = (*j)["state"];
      state_ = *state;
    }
    if (const std::string id = jsonString(*j, "id"); !id.empty()) replies_[id] = std::move(*j);
    return state;
  }

  qv::testing::EngineProcess& engine_;
  int id_ = 0;
  Json state_;
  std::map<std::string, Json> replies_;
};

}  // namespace qv::runtime::protocoltest
