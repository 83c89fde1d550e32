#include "base/test_settings.h"

#include <unistd.h>

#include <cstdlib>

#include "base/build_config.h"

namespace qv::build {
namespace {

// The value of a development variable, or nothing in a build without it.
const char* developmentVariable(const char* name) {
  if (kTestBuildOrigin[0] == '\0' || name[0] == '\0') return nullptr;
  return std::getenv(name);
}

void report(std::string_view name, std::string_view rule) {
  std::string line = std::string(name) + " 的值已忽略：" + std::string(rule) + "\n";
  // A development aid: when standard error is gone there is nobody to tell.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::optional<std::uint16_t> portNumber(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool loopbackTestOrigin(std::string_view text) {
  for (std::string_view host : {"http://127.0.0.1:", "http://[::1]:"})
    if (text.starts_with(host)) return portNumber(text.substr(host.size())).has_value();
  return false;
}

const std::string& testOrigin() {
  static const std::string origin = [] {
    std::string compiled = kTestBuildOrigin;
    const char* named = developmentVariable(kTestOriginEnv);
    if (named == nullptr) return compiled;
    if (loopbackTestOrigin(named)) return std::string(named);
    report(kTestOriginEnv,
           "只接受 http://127.0.0.1:<端口> 或 http://[::1]:<端口>，仍用 " + compiled);
    return compiled;
  }();
  return origin;
}

std::optional<std::uint16_t> testProbePort() {
  static const std::optional<std::uint16_t> port = []() -> std::optional<std::uint16_t> {
    const char* named = developmentVariable(kTestProbePortEnv);
    if (named == nullptr) return std::nullopt;
    if (auto port = portNumber(named)) return port;
    report(kTestProbePortEnv, "只接受 1 到 65535 的端口号");
    return std::nullopt;
  }();
  return port;
}

}  // namespace qv::build
