// The request and reply lines of the desktop protocol: one JSON object per
// line each way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/agent.h"
#include "extensions/records.h"
#include "protocol/request_keys.h"

namespace qv::runtime {

using extensions::MCPServer;

struct DesktopState;
class StateTexts;

// The reservation of one guarded read (usage or a catalog).
struct DesktopRead {
  // The agent whose key the read uses; none for a usage read while no agent
  // holds the wallet.
  std::optional<core::Agent> agent;
  std::string secret;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;  // 0: not reserved
  bool usage = false;
};

// One request line: a field for each key of protocol/request.json, named as
// the key is (the decoder does not compile without them). agent keeps the
// word as it came; parsedAgent and read are internal: never read from a line,
// never written. The decoder sets parsedAgent from agent once, and after it
// code reads only parsedAgent.
struct DesktopRequest {
  std::string id;
  std::string action;
  std::string agent;
  std::string ticket;
  bool confirm = false;
  std::string promptId;
  std::string name;
  std::string content;
  std::optional<MCPServer> mcp;
  std::string skillDir;
  std::string skillZip;
  std::string tier;
  std::string model;
  std::string mode;
  std::string range;
  std::string workDir;

  // agent as the closed type; none when agent is not one of its words.
  std::optional<core::Agent> parsedAgent;
  DesktopRead read;
};

// The agent of a request whose action needs one. The dispatcher refuses such
// a request unless its agent is known, so a request without one here is a
// bug, which the dispatcher's catch answers (std::bad_optional_access).
inline core::Agent agentOf(const DesktopRequest& req) { return req.parsedAgent.value(); }

// The longest request line, its "\n" included.
using protocol::kMaxRequestLine;

// The reply to a line that is not exactly one valid request.
inline constexpr const char* kBadRequest = "请求格式无效";

struct DecodeFailure {
  // The id of a malformed line that is still a JSON object carrying a usable
  // id (a text within the id's limits, 1 to 64 bytes), so the peer's wait
  // for it ends at once.
  std::string id;
};

// Decodes one line (without its "\n"). Keys match the request keys without
// regard to ASCII letter case, the last of a repeated key wins, null leaves a
// key empty, and an unknown key, a value of the wrong type, anything but
// white space after the object, or an id that is not 1 to 64 bytes long is
// refused. The nested mcp record follows the same rules. A decoded request
// carries its agent parsed (parsedAgent).
std::expected<DesktopRequest, DecodeFailure> decodeDesktopRequest(std::string_view line);

// One reply line with its "\n": {id?, state?, error?}, each left out when
// empty. The state's biggest parts come from texts when one is given.
std::string desktopReplyLine(std::string_view id, const DesktopState* state, std::string_view error,
                             StateTexts* texts = nullptr);

}  // namespace qv::runtime
