// The test message: one real request through the relay service with an
// agent's key, in the form that agent uses, told back in one Chinese
// sentence.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/core.h"
#include "runtime/platform/flow_context.h"

namespace qv::runtime {

struct ChatProbe {
  std::string model;
  std::chrono::milliseconds elapsed{0};
};

// The test message through the platform table's HTTP client and origin,
// with the agent's key and model choice under the paths' home.
class TestMessage {
 public:
  explicit TestMessage(const FlowContext& context);

  // Sends "Reply OK" for the agent (claude: /v1/messages, codex:
  // /v1/responses) and reports the model that answered and the time taken.
  // Failures are user texts; nothing is recorded or retried.
  Result<ChatProbe> testChat(core::Agent agent);

 private:
  // The model the test asks for: the catalog's choice when the line has a
  // catalog, else the fallback. An enabled catalog without models ends the
  // test before anything is sent.
  Result<std::string> chooseModel(core::Agent agent, const std::string& key);

  const Env& env_;
  const std::string& origin_;
  const core::Paths& paths_;
  // A table without its own HTTP client gets one through the machine's
  // proxies.
  const Machine& machine_;
};

// The failure text for a reply, or nothing when the reply passes.
std::optional<std::string> classifyChatProbeFailure(int status, std::string_view body);

}  // namespace qv::runtime
