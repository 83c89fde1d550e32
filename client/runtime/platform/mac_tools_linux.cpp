#include "runtime/platform/mac_tools.h"

namespace qv::runtime {

namespace {

class LinuxTools final : public MacTools {
 public:
  int security(const std::vector<std::string>& args) override {
    // Claude Code on Linux keeps its login in a file; there is no keychain
    // item to find or delete, which the tool reports as "not found".
    if (!args.empty() &&
        (args[0] == "find-generic-password" || args[0] == "delete-generic-password"))
      return kSecurityItemNotFound;
    return -1;
  }
  Result<std::string> scutil(const std::vector<std::string>&) override {
    return fail("scutil is not available on this system");
  }
};

}  // namespace

std::shared_ptr<MacTools> systemMacTools() { return std::make_shared<LinuxTools>(); }

}  // namespace qv::runtime
