// A stand-in for quorvantix-engine that tests steer through one environment
// variable, QV_FAKE_ENGINE, holding a JSON object:
//   "out":       file whose bytes are written to stdout verbatim at start
//                (default: one state line with a small home state)
//   "afterOut":  "serve" (default) answers request lines, "exit" ends at once,
//                "hang" sleeps without reading its input
//   "ignoreEof": true keeps running after stdin ends (and ignores SIGTERM)
//   "log":       file that receives every request line and "EOF" at the end
//   "errors":    {action: text} answers that action with an error
//   "silent":    [action, ...] never answers those actions
//   "noState":   true answers with the id alone, without a state
// It speaks only the line format the desktop shell relies on.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

json defaultState() {
  return {{"view", {{"screen", "home"}}},
          {"statuses", json::array()},
          {"authorized", false},
          {"version", "0.2.0-beta.14"},
          {"os", "linux"},
          {"support", false},
          {"qq", "10000000"},
          {"email", "support@quorvantix.invalid"},
          {"report", ""},
          {"installTasks", json::object()}};
}

void appendLog(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  std::ofstream log(path, std::ios::app | std::ios::binary);
  log << text << '\n';
}

[[noreturn]] void sleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void writeLine(const json& value) {
  std::string line = value.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  json cfg = json::object();
  if (const char* raw = std::getenv("QV_FAKE_ENGINE"); raw && *raw) {
    cfg = json::parse(raw, nullptr, false);
    if (!cfg.is_object()) {
      std::fprintf(stderr, "QV_FAKE_ENGINE is not a JSON object\n");
      return 2;
    }
  }
  const std::string log = cfg.value("log", "");
  const std::string afterOut = cfg.value("afterOut", "serve");
  const bool ignoreEof = cfg.value("ignoreEof", false);
  if (ignoreEof) std::signal(SIGTERM, SIG_IGN);

  json state = defaultState();
  if (cfg.contains("out")) {
    std::ifstream in(cfg["out"].get<std::string>(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  } else {
    writeLine({{"state", state}});
  }
  if (afterOut == "exit") return 0;
  if (afterOut == "hang") sleepForever();

  int served = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    appendLog(log, line);
    json req = json::parse(line, nullptr, false);
    if (!req.is_object() || !req.contains("id")) continue;
    const std::string action = req.value("action", "");
    if (cfg.contains("silent") && cfg["silent"].is_array()) {
      bool silent = false;
      for (const auto& a : cfg["silent"]) silent = silent || a == action;
      if (silent) continue;
    }
    json reply = {{"id", req["id"]}};
    if (cfg.contains("errors") && cfg["errors"].contains(action)) {
      reply["error"] = cfg["errors"][action];
    } else if (!cfg.value("noState", false)) {
      state["lastAction"] = action;
      state["served"] = ++served;
      reply["state"] = state;
    }
    writeLine(reply);
  }
  appendLog(log, "EOF");
  if (ignoreEof) sleepForever();
  return 0;
}
