// The test message: one real request through the relay service with an
// agent's key, in the form that agent uses, told back in one Chinese
// sentence.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::runtime {

struct App;

struct ChatProbe {
  std::string model;
  std::chrono::milliseconds elapsed{0};
};

// Sends "Reply OK" for the agent (claude: /v1/messages, anything else:
// /v1/responses) and reports the model that answered and the time taken.
// Failures are user texts; nothing is recorded or retried.
Result<ChatProbe> testChat(App& app, const std::string& agent);

// The failure text for a reply, or nothing when the reply passes.
std::optional<std::string> classifyChatProbeFailure(int status, std::string_view body);

}  // namespace qv::runtime
