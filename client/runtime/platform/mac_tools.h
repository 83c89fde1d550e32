// The macOS command-line tools the engine core runs (the keychain tool and
// the computer-name query), behind one seam. The arguments and exit statuses
// are those of the macOS tools, so a macOS implementation drops in; on other
// systems each tool is answered by a stand-in that reports what this system
// really has.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv::runtime {

// Exit status of `security` when the keychain holds no such item.
inline constexpr int kSecurityItemNotFound = 44;

class MacTools {
 public:
  virtual ~MacTools() = default;
  // /usr/bin/security with args; its exit status, or -1 when it cannot run.
  virtual int security(const std::vector<std::string>& args) = 0;
  // /usr/sbin/scutil with args; its standard output, or an error when it
  // cannot run or fails.
  virtual Result<std::string> scutil(const std::vector<std::string>& args) = 0;
};

// The tools of this system, which the platform layer uses unless it is handed
// others (tests hand in their own). On Linux no keychain holds Claude Code's
// login (it keeps it in ~/.claude/.credentials.json), so every item lookup
// and deletion answers "no such item"; scutil does not exist.
std::shared_ptr<MacTools> systemMacTools();

}  // namespace qv::runtime
