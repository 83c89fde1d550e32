// Opening a web address or a file with the desktop's default handler.
#pragma once

#include <string>

#include "base/result.h"

namespace qv::runtime {

// The program that hands a target to the desktop's default handler.
inline constexpr const char kDefaultOpener[] = "/usr/bin/xdg-open";

// Name of the log that the QUORVANTIX_NO_OPEN=1 test hook appends to, in
// the machine's temporary folder (TMPDIR, "/tmp" when TMPDIR is empty).
inline constexpr const char kOpenedLogName[] = "quorvantix-opened.log";

// True when the machine has the test hook on (QUORVANTIX_NO_OPEN exactly "1").
bool noOpenHook();

// Appends one line (the target and "\n") to the test hook's log, creating it
// with mode 0600. Failures are ignored: the hook never fails an action.
void logOpenedTarget(const std::string& target);

// Opens the target with kDefaultOpener, or only logs it when the test hook is
// on. The opener is started, not waited for; its exit is collected in the
// background so no zombie stays. Returns the error of starting it (for
// example, the opener is not installed).
Status openTarget(const std::string& target);

// openTarget with another opener program (absolute path); tests use it.
Status openTargetWith(const std::string& opener, const std::string& target);

}  // namespace qv::runtime
