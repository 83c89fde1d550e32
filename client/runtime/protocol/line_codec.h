// The request and reply lines of the desktop protocol: one JSON object per
// line each way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "protocol/request_keys.h"
#include "runtime/state/request.h"

namespace qv::runtime {

struct DesktopState;
class StateTexts;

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
