#include "shell_hooks.h"

namespace qv::desktop {

std::unique_ptr<ShellHooks> makeShellHooks() { return std::make_unique<ShellHooks>(); }

}  // namespace qv::desktop
